{ TallidorUSB for Delphi and Free Pascal (-Mdelphi): the declarations of the
  library's 41 functions, its records and callbacks, and checked helpers that
  size every buffer and raise an exception of the result code's family.

  The library file: TallidorUSB.dll on Windows, libTallidorUSB.so.2
  elsewhere; with TALLIDORUSB_SIMULATOR defined, the simulator build
  (TallidorUSBSim.dll, libTallidorUSBSim.so). The system's loader finds it
  (the program's folder or PATH on Windows, LD_LIBRARY_PATH elsewhere).

  Every export and callback is stdcall, as on 32-bit Windows; texts are
  PAnsiChar. Callbacks run on the library's threads: an exception must not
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

  { Result codes. -2, -3 and -9 are not assigned. }
  TD_OK = 0;
  TD_ERR_NO_DEVICE = -1;
  TD_ERR_CANNOT_CONNECT = -4;
  TD_ERR_NOT_CONNECTED = -5;
  TD_ERR_WRONG_PAGE_SIZE = -6;
  TD_ERR_BUFFER_TOO_SMALL = -7;
  TD_ERR_WRONG_PASSWORD = -8;
  TD_ERR_BUSY = -10;
  TD_ERR_DEVICE_NOT_FOUND = -11;
  TD_ERR_UNKNOWN = -12;
  TD_ERR_ILLEGAL_DEVICE = -13;
  TD_ERR_WRONG_DATA_SIZE = -14;
  TD_ERR_READ = -15;
  TD_ERR_TIMEOUT = -16;
  TD_ERR_WRONG_PAGE_COUNT = -17;
  TD_ERR_WRONG_KEY_TYPE = -18;
  TD_ERR_EVENT_MODE = -19;
  TD_ERR_ILLEGAL_PAGE = -20;
  TD_ERR_WRITE = -21;
  TD_ERR_MULTIPLE_BOOTLOADERS = -22;
  TD_ERR_CORRUPT_DATA = -23;
  TD_ERR_NOT_IMPLEMENTED = -24;
  TD_ERR_NO_KEY = -25;
  TD_ERR_TOO_FEW_DATA = -26;
  TD_ERR_INDEX_OUT_OF_RANGE = -27;
  TD_ERR_ILLEGAL_COLOR = -28;
  TD_ERR_NULL_POINTER = -29;

  TD_STATE_LOST = 0;
  TD_STATE_CLOSED = 1;
  TD_STATE_OPEN = 2;

  TD_LED_GREEN = 0;
  TD_LED_RED = 1;
  TD_LED_OFF = 2;

  TD_EEPROM_SIZE = 64;
  TD_ERROR_TEXT_SIZE = 100; { the minimum tdUSBGetErrorString accepts; every message fits }

type
  { How a caller sees a reader: 944 bytes. }
  PDeviceListEntry = ^TDeviceListEntry;
  TDeviceListEntry = packed record
    serialNumber: array[0..49] of AnsiChar;
    filler1: array[0..1] of Byte;
    connectionState: LongInt;
    reserved: LongInt;
    reservedText: array[0..99] of AnsiChar;
    vendorId: LongInt;
    productId: LongInt;
    versionNumber: LongInt;
    friendlyName: array[0..254] of AnsiChar;      { not always terminated }
    deviceDescription: array[0..254] of AnsiChar; { not always terminated }
    productString: array[0..127] of Word;         { UTF-16LE, zero-terminated }
    filler2: array[0..1] of Byte;
    deviceId: LongInt;
  end;

  { The identity of a key: 36 bytes. }
  PKeyIdentity = ^TKeyIdentity;
  TKeyIdentity = packed record
    keyPresent: LongInt;
    status: array[0..11] of AnsiChar; { 'KEY_PRESENT', 'KEY_REMOVED' or '' }
    id: array[0..12] of AnsiChar;
    familyCode: array[0..2] of AnsiChar;
    crc: array[0..2] of AnsiChar;
    reserved: Byte;
  end;

  TDeviceListEntries = array of TDeviceListEntry;

  TMonitorCallback = procedure(report: PByte; length: LongInt; direction: LongInt); stdcall;
  TKeyEventCallback = procedure(deviceId: LongInt; identity: PKeyIdentity); stdcall;
  TEventEndCallback = procedure(deviceId: LongInt); stdcall;

  { A call of the library failed: Code is the result code, LibraryMessage its text. }
  ETallidorError = class(Exception)
  private
    FCode: LongInt;
    FLibraryMessage: string;
  public
    constructor CreateFor(ACode: LongInt; const ALibraryMessage, AOperation: string);
    property Code: LongInt read FCode;
    property LibraryMessage: string read FLibraryMessage;
  end;
  ETallidorErrorClass = class of ETallidorError;
  { A size, a page, an index or a colour was refused. }
  EBadArgument = class(ETallidorError);
  { The reader is unknown, gone, not connected, or in the wrong mode. }
  EConnectionState = class(ETallidorError);
  { No key lies on the reader, or its type has no usable memory. }
  EKeyAccess = class(ETallidorError);
  { The reader refused a request or answered with something unusable. }
  EDeviceError = class(ETallidorError);
  { A reply did not come in time, or a transfer failed. }
  ETransferError = class(ETallidorError);
  { Another thread holds the reader (a call from inside a monitor callback). }
  EBusy = class(ETallidorError);
  { The library does not implement the function. }
  EUnsupported = class(ETallidorError);

{ Library frame }
function DllMain(module: Pointer; reason: LongWord; reserved: Pointer): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBDLLMain(module: Pointer; reason: LongWord; reserved: Pointer): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdUSBGetLibraryVersion(buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
{ The Windows DLL exports it under its decorated name. }
function tdUSBGetLibraryPath(buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary name {$IFDEF MSWINDOWS}'_tdUSBGetLibraryPath@8'{$ELSE}'tdUSBGetLibraryPath'{$ENDIF};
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

{ ---- Checked helpers ---- }

{ The library's message for a result code. }
function TdErrorMessage(Code: LongInt): string;
{ The exception class of a code's family (ETallidorError for a code without one). }
function TdErrorClass(Code: LongInt): ETallidorErrorClass;
{ Raises the exception of a code's family, with the library's message. }
procedure TdRaise(Code: LongInt; const Operation: string);
{ The result of a call; a negative one raises. }
function TdCheck(Code: LongInt; const Operation: string): LongInt;
{ A text from a fixed array of the library: up to its first NUL, if any. }
function TdText(const Field: array of AnsiChar): string;

{ The readers the library knows after a scan, newest first. }
function TdScan: TDeviceListEntries;
function TdKeyIdentity(DeviceId: LongInt): TKeyIdentity;
{ One page of the key, Length = the page size; the page is checked against the key's geometry. }
function TdReadPage(DeviceId, Page: LongInt): TBytes;
{ Writes whole pages from the first page on: Length(Data) is a multiple of the page size. }
procedure TdWritePages(DeviceId: LongInt; const Data: TBytes);
function TdReadEeprom(DeviceId: LongInt): TBytes;
procedure TdWriteEeprom(DeviceId: LongInt; const Image: TBytes);

implementation

constructor ETallidorError.CreateFor(ACode: LongInt; const ALibraryMessage, AOperation: string);
begin
  if AOperation <> '' then
    inherited Create(AOperation + ': ' + ALibraryMessage + ' (' + IntToStr(ACode) + ')')
  else
    inherited Create(ALibraryMessage + ' (' + IntToStr(ACode) + ')');
  FCode := ACode;
  FLibraryMessage := ALibraryMessage;
end;

function TdText(const Field: array of AnsiChar): string;
var
  Count: Integer;
  Text: AnsiString;
begin
  Count := 0;
  while (Count <= High(Field)) and (Field[Count] <> #0) do
    Inc(Count);
  SetLength(Text, Count);
  if Count > 0 then
    Move(Field[0], Text[1], Count);
  Result := string(Text);
end;

function TdErrorMessage(Code: LongInt): string;
var
  Text: array[0..TD_ERROR_TEXT_SIZE - 1] of AnsiChar;
begin
  FillChar(Text, SizeOf(Text), 0);
  if tdUSBGetErrorString(Code, @Text[0], SizeOf(Text)) <> TD_OK then
    Result := ''
  else
    Result := TdText(Text);
end;

function TdErrorClass(Code: LongInt): ETallidorErrorClass;
begin
  case Code of
    TD_ERR_WRONG_PAGE_SIZE, TD_ERR_BUFFER_TOO_SMALL, TD_ERR_WRONG_DATA_SIZE, TD_ERR_WRONG_PAGE_COUNT,
    TD_ERR_ILLEGAL_PAGE, TD_ERR_TOO_FEW_DATA, TD_ERR_INDEX_OUT_OF_RANGE, TD_ERR_ILLEGAL_COLOR,
    TD_ERR_NULL_POINTER:
      Result := EBadArgument;
    TD_ERR_NO_DEVICE, TD_ERR_CANNOT_CONNECT, TD_ERR_NOT_CONNECTED, TD_ERR_DEVICE_NOT_FOUND,
    TD_ERR_ILLEGAL_DEVICE, TD_ERR_EVENT_MODE, TD_ERR_MULTIPLE_BOOTLOADERS:
      Result := EConnectionState;
    TD_ERR_WRONG_KEY_TYPE, TD_ERR_NO_KEY:
      Result := EKeyAccess;
    TD_ERR_WRONG_PASSWORD, TD_ERR_READ, TD_ERR_WRITE, TD_ERR_CORRUPT_DATA:
      Result := EDeviceError;
    TD_ERR_TIMEOUT, TD_ERR_UNKNOWN:
      Result := ETransferError;
    TD_ERR_BUSY:
      Result := EBusy;
    TD_ERR_NOT_IMPLEMENTED:
      Result := EUnsupported;
  else
    Result := ETallidorError;
  end;
end;

procedure TdRaise(Code: LongInt; const Operation: string);
begin
  raise TdErrorClass(Code).CreateFor(Code, TdErrorMessage(Code), Operation);
end;

function TdCheck(Code: LongInt; const Operation: string): LongInt;
begin
  if Code < 0 then
    TdRaise(Code, Operation);
  Result := Code;
end;

function TdScan: TDeviceListEntries;
var
  Count, Code, I, Kept: LongInt;
  Entries: TDeviceListEntries;
begin
  tdUSBScanDevices;
  repeat
    Count := tdUSBGetNumberOfDevices;
    SetLength(Entries, Count + 1);
    Code := tdUSBGetDeviceList(@Entries[0], Count);
  until Code <> TD_ERR_BUFFER_TOO_SMALL; { a reader came meanwhile }
  TdCheck(Code, 'tdUSBGetDeviceList');
  { Slots behind the readers (one went meanwhile) are zero; a reader has its vendor ID. }
  Result := nil;
  SetLength(Result, Count);
  Kept := 0;
  for I := 0 to Count - 1 do
    if Entries[I].vendorId <> 0 then
    begin
      Result[Kept] := Entries[I];
      Inc(Kept);
    end;
  SetLength(Result, Kept);
end;

function TdKeyIdentity(DeviceId: LongInt): TKeyIdentity;
begin
  FillChar(Result, SizeOf(Result), 0);
  TdCheck(tdUSBGetKeyID(DeviceId, @Result), 'tdUSBGetKeyID');
end;

{ The page size of the key on the reader; one without usable memory raises. }
function UsablePageSize(DeviceId: LongInt; const Operation: string): LongInt;
begin
  Result := TdCheck(tdUSBGetKeyPageSize(DeviceId), 'tdUSBGetKeyPageSize');
  if Result <= 0 then
    TdRaise(TD_ERR_WRONG_KEY_TYPE, Operation);
end;

function TdReadPage(DeviceId, Page: LongInt): TBytes;
var
  PageSize: LongInt;
begin
  PageSize := UsablePageSize(DeviceId, 'tdUSBReadPageFromKey');
  if (Page < 0) or (Page >= TdCheck(tdUSBGetNrOfPages(DeviceId), 'tdUSBGetNrOfPages')) then
    TdRaise(TD_ERR_ILLEGAL_PAGE, 'tdUSBReadPageFromKey');
  Result := nil;
  SetLength(Result, PageSize);
  TdCheck(tdUSBReadPageFromKey(DeviceId, Page, @Result[0], PageSize), 'tdUSBReadPageFromKey');
end;

procedure TdWritePages(DeviceId: LongInt; const Data: TBytes);
const
  Operation = 'tdUSBWritePagesToKey';
var
  PageSize, Pages: LongInt;
begin
  PageSize := UsablePageSize(DeviceId, Operation);
  if Length(Data) mod PageSize <> 0 then
    TdRaise(TD_ERR_WRONG_PAGE_SIZE, Operation);
  Pages := Length(Data) div PageSize;
  if (Pages <= 0) or (Pages > TdCheck(tdUSBGetNrOfPages(DeviceId), 'tdUSBGetNrOfPages')) then
    TdRaise(TD_ERR_WRONG_PAGE_COUNT, Operation);
  TdCheck(tdUSBWritePagesToKey(DeviceId, Pages, @Data[0], Length(Data)), Operation);
end;

function TdReadEeprom(DeviceId: LongInt): TBytes;
begin
  Result := nil;
  SetLength(Result, TD_EEPROM_SIZE);
  TdCheck(tdUSBReadDataFromEEPROM(DeviceId, @Result[0], TD_EEPROM_SIZE), 'tdUSBReadDataFromEEPROM');
end;

procedure TdWriteEeprom(DeviceId: LongInt; const Image: TBytes);
begin
  if Length(Image) <> TD_EEPROM_SIZE then
    TdRaise(TD_ERR_WRONG_PAGE_SIZE, 'tdUSBWriteDataToEEPROM');
  TdCheck(tdUSBWriteDataToEEPROM(DeviceId, @Image[0], TD_EEPROM_SIZE), 'tdUSBWriteDataToEEPROM');
end;

end.
