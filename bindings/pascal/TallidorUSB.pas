{ TallidorUSB for Delphi and Free Pascal (-Mdelphi): the declarations of the
  library's 41 functions, its records and callbacks, and checked helpers that
  size every buffer and raise an exception of the result code's family.

  This unit binds the library when the program is loaded: TallidorUSB.dll on
  Windows, libTallidorUSB.so.2 elsewhere; with TALLIDORUSB_SIMULATOR defined,
  the simulator build (TallidorUSBSim.dll, libTallidorUSBSim.so.2). The
  system's loader finds it (the program's folder or PATH on Windows,
  LD_LIBRARY_PATH elsewhere), and a program whose library is missing does not
  start. TallidorUSBDynamic offers the same functions loaded at run time, from
  the file TALLIDOR_USB_LIBRARY names or by the documented search.

  Every export and callback is stdcall, as on 32-bit Windows (on 64-bit
  Windows the one calling convention, which stdcall then names); texts are
  PAnsiChar. A 64-bit program needs the 64-bit DLL, a 32-bit one the 32-bit
  DLL: Windows loads no DLL of the other bitness. Callbacks run on the library's threads: an exception must not
  leave them (catch it and hand it over to the caller's thread). }
unit TallidorUSB;

interface

uses
  SysUtils;

const
{$IFDEF TALLIDORUSB_SIMULATOR}
  {$IFDEF MSWINDOWS}
  TallidorUSBLibrary = 'TallidorUSBSim.dll';
  {$ELSE}
  TallidorUSBLibrary = 'libTallidorUSBSim.so';
  {$ENDIF}
{$ELSE}
  {$IFDEF MSWINDOWS}
  TallidorUSBLibrary = 'TallidorUSB.dll';
  {$ELSE}
  TallidorUSBLibrary = 'libTallidorUSB.so.2';
  {$ENDIF}
{$ENDIF}

{$I TallidorUSB.Types.inc}

{ Library frame }
function DllMain(module: Pointer; reason: LongWord; reserved: Pointer): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBDLLMain(module: Pointer; reason: LongWord; reserved: Pointer): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBGetLibraryVersion(buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
{ The 32-bit Windows DLL exports it under its decorated name. }
function tdUSBGetLibraryPath(buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary name TallidorUSBLibraryPathExport;
function tdUSBSetDebugMode(deviceId, mode: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBGetLastError: LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBGetErrorString(code: LongInt; text: PAnsiChar; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;

{ Registry and discovery }
function tdUSBGetNumberOfDevices: LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBScanDevices: LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBGetDeviceList(entries: PDeviceListEntry; capacity: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBDoesDeviceExist(deviceId: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBGetDeviceListIndex(entry: PDeviceListEntry; index: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBGetDevice(deviceId: LongInt; entry: PDeviceListEntry): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBGetFreeDeviceID: LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBConnectToDevice(deviceId: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBDisconnectFromDevice(deviceId: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBEnableMonitoring(deviceId: LongInt; callback: TMonitorCallback): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBDisableMonitoring(deviceId: LongInt): LongInt; stdcall; external TallidorUSBLibrary;

{ Key access }
function tdUSBGetKeyID(deviceId: LongInt; identity: PKeyIdentity): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBGetKeyPageSize(deviceId: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBGetNrOfPages(deviceId: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBReadPageFromKey(deviceId, page: LongInt; buffer: PByte; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBWritePagesToKey(deviceId, pageCount: LongInt; data: PByte; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBSetEventmode(deviceId, enable, startThread: LongInt; keyCallback: TKeyEventCallback;
  endCallback: TEventEndCallback): LongInt; stdcall; external TallidorUSBLibrary;

{ Reader control and reader memory }
function tdUSBSetLED(deviceId, color: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBSetSettingmode(deviceId, on_: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBDeactivateTimeout(deviceId: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBGetFirmwareVersion(deviceId: LongInt; version: PAnsiChar; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBGetSerialNumber(deviceId: LongInt; buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBReadDataFromEEPROM(deviceId: LongInt; data: PByte; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBWriteDataToEEPROM(deviceId: LongInt; data: PByte; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
{ The password goes to the reader and nowhere else. }
function tdUSBDeleteEEPROM(deviceId: LongInt; password: PAnsiChar): LongInt; stdcall; external TallidorUSBLibrary;

{ Firmware maintenance (reader in its bootloader); address: three bytes, low byte first }
function tdUSBReadBootLoaderVersion(deviceId: LongInt; buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBSetSoftwareUpdateFlag(deviceId: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBResetTallidor(deviceId: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBDeleteProgramMemory(deviceId: LongInt; address: PByte): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBWriteDataToProgramMemory(deviceId: LongInt; address, data: PByte; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBReadDataFromProgramMemory(deviceId: LongInt; address, buffer: PByte; count: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
{ Not implemented: they return TD_ERR_NOT_IMPLEMENTED. }
function tdUSBSetSerialisation(ignored: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBResetSerialisation(ignored: LongInt): LongInt; stdcall; external TallidorUSBLibrary;
function tdUSBWriteRawData(ignored1, ignored2, ignored3: LongInt): LongInt; stdcall; external TallidorUSBLibrary;

implementation

{$I TallidorUSB.Helpers.inc}

end.
