{ TallidorUSB for Delphi and Free Pascal (-Mdelphi), loaded at run time: the
  same functions, records, callbacks and checked helpers as the unit
  TallidorUSB, with the 41 functions as variables that TdLoadLibrary binds.
  A program whose library is missing still starts, and gets a clear message.

  Which file: the one TALLIDOR_USB_LIBRARY names (TALLIDORUSB_LIBRARY is its
  old name); without it, the file beside the program, then the system's
  search: libTallidorUSB.so.2 by its SONAME on Linux, TallidorUSB.dll on the
  DLL search path on Windows; for the simulator (TallidorUSBSimDynamic)
  libTallidorUSBSim.so.2 and TallidorUSBSim.dll. The variable's value comes
  from outside: a value that cannot name a file (longer than
  TallidorUSBMaxVariableLength bytes, or holding a control character) is
  ignored with one line on standard error, as tdusb ignores it, and the file
  is searched for as without it; a value that names a missing file or a
  folder is an error. Messages show the value with every byte outside
  printable ASCII escaped.

  Free Pascal on every platform; Delphi on Windows. }
unit TallidorUSBDynamic;

interface

uses
  SysUtils;

{$I TallidorUSB.Types.inc}

type
  { Which build of the library a program needs: the one for readers, or the simulator. }
  TLibraryKind = (lkReaders, lkSimulator);

  { The library could not be loaded, or the file loaded is not the build asked for. The
    message says what was looked for and where, and how to name the file. }
  ETallidorLibraryError = class(Exception);

const
  TallidorUSBLibraryVariable = 'TALLIDOR_USB_LIBRARY';
  TallidorUSBOldLibraryVariable = 'TALLIDORUSB_LIBRARY'; { honoured when the new name is not set }
  { The longest path the system takes (MAX_PATH or PATH_MAX without the terminator), the bound
    tdusb sets on the same variable. }
{$IFDEF MSWINDOWS}
  TallidorUSBMaxVariableLength = 259;
{$ELSE}
  TallidorUSBMaxVariableLength = 4095;
{$ENDIF}

{ The functions, nil until TdLoadLibrary has bound them. }
var
  { Library frame }
  DllMain: function(module: Pointer; reason: LongWord; reserved: Pointer): LongInt; stdcall;
  tdUSBDLLMain: function(module: Pointer; reason: LongWord; reserved: Pointer): LongInt; stdcall;
  tdUSBGetLibraryVersion: function(buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  { The 32-bit Windows DLL exports it under its decorated name; it is looked up under both. }
  tdUSBGetLibraryPath: function(buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  tdUSBSetDebugMode: function(deviceId, mode: LongInt): LongInt; stdcall;
  tdUSBGetLastError: function: LongInt; stdcall;
  tdUSBGetErrorString: function(code: LongInt; text: PAnsiChar; size: LongInt): LongInt; stdcall;

  { Registry and discovery }
  tdUSBGetNumberOfDevices: function: LongInt; stdcall;
  tdUSBScanDevices: function: LongInt; stdcall;
  tdUSBGetDeviceList: function(entries: PDeviceListEntry; capacity: LongInt): LongInt; stdcall;
  tdUSBDoesDeviceExist: function(deviceId: LongInt): LongInt; stdcall;
  tdUSBGetDeviceListIndex: function(entry: PDeviceListEntry; index: LongInt): LongInt; stdcall;
  tdUSBGetDevice: function(deviceId: LongInt; entry: PDeviceListEntry): LongInt; stdcall;
  tdUSBGetFreeDeviceID: function: LongInt; stdcall;
  tdUSBConnectToDevice: function(deviceId: LongInt): LongInt; stdcall;
  tdUSBDisconnectFromDevice: function(deviceId: LongInt): LongInt; stdcall;
  tdUSBEnableMonitoring: function(deviceId: LongInt; callback: TMonitorCallback): LongInt; stdcall;
  tdUSBDisableMonitoring: function(deviceId: LongInt): LongInt; stdcall;

  { Key access }
  tdUSBGetKeyID: function(deviceId: LongInt; identity: PKeyIdentity): LongInt; stdcall;
  tdUSBGetKeyPageSize: function(deviceId: LongInt): LongInt; stdcall;
  tdUSBGetNrOfPages: function(deviceId: LongInt): LongInt; stdcall;
  tdUSBReadPageFromKey: function(deviceId, page: LongInt; buffer: PByte; size: LongInt): LongInt; stdcall;
  tdUSBWritePagesToKey: function(deviceId, pageCount: LongInt; data: PByte; size: LongInt): LongInt; stdcall;
  tdUSBSetEventmode: function(deviceId, enable, startThread: LongInt; keyCallback: TKeyEventCallback; endCallback: TEventEndCallback): LongInt; stdcall;

  { Reader control and reader memory }
  tdUSBSetLED: function(deviceId, color: LongInt): LongInt; stdcall;
  tdUSBSetSettingmode: function(deviceId, on_: LongInt): LongInt; stdcall;
  tdUSBDeactivateTimeout: function(deviceId: LongInt): LongInt; stdcall;
  tdUSBGetFirmwareVersion: function(deviceId: LongInt; version: PAnsiChar; size: LongInt): LongInt; stdcall;
  tdUSBGetSerialNumber: function(deviceId: LongInt; buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  tdUSBReadDataFromEEPROM: function(deviceId: LongInt; data: PByte; size: LongInt): LongInt; stdcall;
  tdUSBWriteDataToEEPROM: function(deviceId: LongInt; data: PByte; size: LongInt): LongInt; stdcall;
  { The password goes to the reader and nowhere else. }
  tdUSBDeleteEEPROM: function(deviceId: LongInt; password: PAnsiChar): LongInt; stdcall;

  { Firmware maintenance (reader in its bootloader); address: three bytes, low byte first }
  tdUSBReadBootLoaderVersion: function(deviceId: LongInt; buffer: PAnsiChar; size: LongInt): LongInt; stdcall;
  tdUSBSetSoftwareUpdateFlag: function(deviceId: LongInt): LongInt; stdcall;
  tdUSBResetTallidor: function(deviceId: LongInt): LongInt; stdcall;
  tdUSBDeleteProgramMemory: function(deviceId: LongInt; address: PByte): LongInt; stdcall;
  tdUSBWriteDataToProgramMemory: function(deviceId: LongInt; address, data: PByte; size: LongInt): LongInt; stdcall;
  tdUSBReadDataFromProgramMemory: function(deviceId: LongInt; address, buffer: PByte; count: LongInt): LongInt; stdcall;
  { Not implemented: they return TD_ERR_NOT_IMPLEMENTED. }
  tdUSBSetSerialisation: function(ignored: LongInt): LongInt; stdcall;
  tdUSBResetSerialisation: function(ignored: LongInt): LongInt; stdcall;
  tdUSBWriteRawData: function(ignored1, ignored2, ignored3: LongInt): LongInt; stdcall;

{ Loads the library and binds the 41 functions, unless a library is loaded already (of
  either kind). Kind chooses the file looked for without the environment variable.
  Raises ETallidorLibraryError with a message fit for the user. }
procedure TdLoadLibrary(Kind: TLibraryKind = lkReaders);
{ The loaded module (for TallidorUSBSimDynamic), 0 before TdLoadLibrary. }
function TdLibraryHandle: PtrUInt;
{ Where the loaded library came from: a path, or the name the system's search found. }
function TdLibrarySource: string;
{ A text safe for a terminal: every byte outside printable ASCII as \xNN. }
function TdPrintable(const Text: string): string;

implementation

{$IFDEF FPC}
uses
  dynlibs;
{$ELSE}
uses
  Windows;
{$ENDIF}

const
  { What the program needs, for the messages of a DLL that is not found or does not load: Windows
    loads no DLL of the other bitness. }
{$IFDEF WIN64}
  NeededDll = '; this 64-bit program needs the 64-bit DLL (the SDK''s bin\x64)';
{$ELSE}
  {$IFDEF MSWINDOWS}
  NeededDll = '; this 32-bit program needs the 32-bit DLL (the SDK''s bin\x86)';
  {$ELSE}
  NeededDll = '';
  {$ENDIF}
{$ENDIF}

var
  LoadedModule: PtrUInt = 0;
  LoadedFrom: string = '';
  AllBound: Boolean = False;

function TdLibraryHandle: PtrUInt;
begin
  Result := LoadedModule;
end;

function TdLibrarySource: string;
begin
  Result := LoadedFrom;
end;

function TdPrintable(const Text: string): string;
var
  I: Integer;
begin
  Result := '';
  for I := 1 to Length(Text) do
    if (Ord(Text[I]) >= $20) and (Ord(Text[I]) < $7F) then
      Result := Result + Text[I]
    else
      Result := Result + '\x' + IntToHex(Ord(Text[I]), 2);
end;

{ ---- Opening a module, as the platform does it ---- }

function OpenModule(const Path: string; out Error: string): PtrUInt;
begin
  Error := '';
{$IFDEF FPC}
  Result := PtrUInt(LoadLibrary(Path));
  if Result = PtrUInt(NilHandle) then
    Error := GetLoadErrorStr;
{$ELSE}
  Result := PtrUInt(Windows.LoadLibrary(PChar(Path)));
  if Result = 0 then
    Error := SysErrorMessage(GetLastError);
{$ENDIF}
end;

function FindExport(const Name: string): Pointer;
begin
{$IFDEF FPC}
  Result := GetProcedureAddress(TLibHandle(LoadedModule), AnsiString(Name));
{$ELSE}
  Result := Windows.GetProcAddress(HMODULE(LoadedModule), PChar(Name));
{$ENDIF}
end;

{ ---- Which file ---- }

function FileNameOf(Kind: TLibraryKind): string;
begin
{$IFDEF MSWINDOWS}
  if Kind = lkSimulator then Result := 'TallidorUSBSim.dll' else Result := 'TallidorUSB.dll';
{$ELSE}
  if Kind = lkSimulator then Result := 'libTallidorUSBSim.so.2' else Result := 'libTallidorUSB.so.2';
{$ENDIF}
end;

{ C0 controls, DEL and C1 controls (two bytes in UTF-8). }
function HoldsControl(const Value: string): Boolean;
var
  I: Integer;
begin
  Result := False;
  for I := 1 to Length(Value) do
    if (Ord(Value[I]) < $20) or (Ord(Value[I]) = $7F) or
      ((Ord(Value[I]) = $C2) and (I < Length(Value)) and (Ord(Value[I + 1]) >= $80) and (Ord(Value[I + 1]) <= $9F)) then
      Exit(True);
end;

procedure Fail(const Message: string);
begin
  raise ETallidorLibraryError.Create(Message);
end;

{ What keeps the value from naming a file, or '' when nothing does. }
function ValueProblem(const Value: string): string;
begin
  Result := '';
  if Length(Value) > TallidorUSBMaxVariableLength then
    Result := 'it is longer than ' + IntToStr(TallidorUSBMaxVariableLength) + ' bytes'
  else if HoldsControl(Value) then
    Result := 'it holds control characters';
end;

{ One line on standard error; a program without one (a Windows GUI program) goes on without it. }
procedure Warn(const Message: string);
begin
{$I-}
  WriteLn(ErrOutput, 'TallidorUSBDynamic: ' + Message);
  Flush(ErrOutput);
{$I+}
  IOResult; { clears a failed write }
end;

function ExistingFile(const Variable, Value: string): string;
begin
  Result := ExpandFileName(Value); { a bare name is a file in the current folder, never a search }
  if DirectoryExists(Result) then
    Fail(Variable + ' names ' + TdPrintable(Value) + ', which is a folder, not a library file');
  if not FileExists(Result) then
    Fail(Variable + ' names ' + TdPrintable(Value) + ', which does not exist');
end;

{ The full path the environment names, or ''. A value that cannot name a file is passed over,
  said so on standard error; one that names no library file raises. }
function NamedFile: string;
const
  Variables: array[0..1] of string = (TallidorUSBLibraryVariable, TallidorUSBOldLibraryVariable);
var
  I: Integer;
  Variable, Value, Problem: string;
begin
  Result := '';
  for I := Low(Variables) to High(Variables) do
  begin
    Variable := Variables[I];
    Value := GetEnvironmentVariable(Variable);
    if Value = '' then
      Continue;
    Problem := ValueProblem(Value);
    if Problem = '' then
      Exit(ExistingFile(Variable, Value));
    Warn(Variable + ' is ignored: ' + Problem + '; the library is searched for as without it');
  end;
end;

procedure OpenFile(const Path: string);
var
  Error: string;
begin
  LoadedModule := OpenModule(Path, Error);
  if LoadedModule = 0 then
    Fail('cannot load the library ' + TdPrintable(Path) + ': ' + TdPrintable(Error) + NeededDll);
  LoadedFrom := Path;
end;

function Bound(const Name: string): Pointer;
begin
  Result := FindExport(Name);
  if Result = nil then
    Fail(TdPrintable(LoadedFrom) + ' is not a TallidorUSB library: it has no ' + Name);
end;

procedure BindAll;
begin
  @DllMain := Bound('DllMain');
  @tdUSBDLLMain := Bound('tdUSBDLLMain');
  @tdUSBGetLibraryVersion := Bound('tdUSBGetLibraryVersion');
  @tdUSBGetLibraryPath := Bound(TallidorUSBLibraryPathExport);
  @tdUSBSetDebugMode := Bound('tdUSBSetDebugMode');
  @tdUSBGetLastError := Bound('tdUSBGetLastError');
  @tdUSBGetErrorString := Bound('tdUSBGetErrorString');
  @tdUSBGetNumberOfDevices := Bound('tdUSBGetNumberOfDevices');
  @tdUSBScanDevices := Bound('tdUSBScanDevices');
  @tdUSBGetDeviceList := Bound('tdUSBGetDeviceList');
  @tdUSBDoesDeviceExist := Bound('tdUSBDoesDeviceExist');
  @tdUSBGetDeviceListIndex := Bound('tdUSBGetDeviceListIndex');
  @tdUSBGetDevice := Bound('tdUSBGetDevice');
  @tdUSBGetFreeDeviceID := Bound('tdUSBGetFreeDeviceID');
  @tdUSBConnectToDevice := Bound('tdUSBConnectToDevice');
  @tdUSBDisconnectFromDevice := Bound('tdUSBDisconnectFromDevice');
  @tdUSBEnableMonitoring := Bound('tdUSBEnableMonitoring');
  @tdUSBDisableMonitoring := Bound('tdUSBDisableMonitoring');
  @tdUSBGetKeyID := Bound('tdUSBGetKeyID');
  @tdUSBGetKeyPageSize := Bound('tdUSBGetKeyPageSize');
  @tdUSBGetNrOfPages := Bound('tdUSBGetNrOfPages');
  @tdUSBReadPageFromKey := Bound('tdUSBReadPageFromKey');
  @tdUSBWritePagesToKey := Bound('tdUSBWritePagesToKey');
  @tdUSBSetEventmode := Bound('tdUSBSetEventmode');
  @tdUSBSetLED := Bound('tdUSBSetLED');
  @tdUSBSetSettingmode := Bound('tdUSBSetSettingmode');
  @tdUSBDeactivateTimeout := Bound('tdUSBDeactivateTimeout');
  @tdUSBGetFirmwareVersion := Bound('tdUSBGetFirmwareVersion');
  @tdUSBGetSerialNumber := Bound('tdUSBGetSerialNumber');
  @tdUSBReadDataFromEEPROM := Bound('tdUSBReadDataFromEEPROM');
  @tdUSBWriteDataToEEPROM := Bound('tdUSBWriteDataToEEPROM');
  @tdUSBDeleteEEPROM := Bound('tdUSBDeleteEEPROM');
  @tdUSBReadBootLoaderVersion := Bound('tdUSBReadBootLoaderVersion');
  @tdUSBSetSoftwareUpdateFlag := Bound('tdUSBSetSoftwareUpdateFlag');
  @tdUSBResetTallidor := Bound('tdUSBResetTallidor');
  @tdUSBDeleteProgramMemory := Bound('tdUSBDeleteProgramMemory');
  @tdUSBWriteDataToProgramMemory := Bound('tdUSBWriteDataToProgramMemory');
  @tdUSBReadDataFromProgramMemory := Bound('tdUSBReadDataFromProgramMemory');
  @tdUSBSetSerialisation := Bound('tdUSBSetSerialisation');
  @tdUSBResetSerialisation := Bound('tdUSBResetSerialisation');
  @tdUSBWriteRawData := Bound('tdUSBWriteRawData');
end;

procedure TdLoadLibrary(Kind: TLibraryKind);
var
  Named, Folder, FileName, Error, What: string;
begin
  if AllBound then
    Exit;
  Named := NamedFile;
  FileName := FileNameOf(Kind);
  Folder := ExtractFilePath(ParamStr(0));
  if Named <> '' then
    OpenFile(Named)
  else if FileExists(Folder + FileName) then
    { A file beside the program that does not load is the one meant; its own error says more than a
      search elsewhere. }
    OpenFile(Folder + FileName)
  else
  begin
    LoadedModule := OpenModule(FileName, Error);
    if LoadedModule = 0 then
    begin
      What := 'library ';
      if Kind = lkSimulator then
        What := 'simulator library ';
      Fail('cannot find the TallidorUSB ' + What + FileName + ': it is not beside the program (' +
        TdPrintable(Folder) + '), and the system''s library search failed (' + TdPrintable(Error) + '); set ' +
        TallidorUSBLibraryVariable + ' to its file' + NeededDll);
    end;
    LoadedFrom := FileName;
  end;
  BindAll;
  AllBound := True;
end;

{$I TallidorUSB.Helpers.inc}

end.
