{ Virtual readers for tests, loaded at run time: the reader-model functions of
  the simulator build of the library (TallidorUSBSim), as variables that
  TdLoadSimulator binds. It loads the simulator through TallidorUSBDynamic
  when no library is loaded yet (TALLIDOR_USB_LIBRARY, else beside the
  program, else the system's search for libTallidorUSBSim.so.2 or
  TallidorUSBSim.dll), and refuses a library that is not the simulator build. }
unit TallidorUSBSimDynamic;

interface

uses
  TallidorUSBDynamic;

type
  PSimReader = Pointer;

var
  { Every wait and sleep of the library lasts 1/divisor of its time. }
  tdSimSetTimeDivisor: procedure(divisor: LongInt); stdcall;
  { A virtual reader whose EEPROM carries this serial number (0 to 65535). }
  tdSimPlugReader: function(serialNumber: LongInt): PSimReader; stdcall;
  tdSimUnplugReader: procedure(reader: PSimReader); stdcall;
  tdSimReleaseReader: procedure(reader: PSimReader); stdcall;
  tdSimReaderCommandCount: function(reader: PSimReader): LongInt; stdcall;
  tdSimReaderCommandText: function(reader: PSimReader; index: LongInt; text: PAnsiChar; size: LongInt): LongInt;
    stdcall;
  tdSimReaderClearLog: procedure(reader: PSimReader); stdcall;
  { "23": 16 x 32 bytes, "14": 1 x 32, "37": 511 x 64, any other family none. }
  tdSimReaderPlaceKey: procedure(reader: PSimReader; familyCode, id, crc: PAnsiChar); stdcall;
  tdSimReaderRemoveKey: procedure(reader: PSimReader); stdcall;
  tdSimReaderGetKeyMemory: function(reader: PSimReader; data: PByte; size: LongInt): LongInt; stdcall;
  tdSimReaderEventMode: function(reader: PSimReader): LongInt; stdcall;

{ Loads the simulator (or takes the library loaded already) and binds these functions;
  raises ETallidorLibraryError when the library is not the simulator build. }
procedure TdLoadSimulator;

implementation

uses
{$IFDEF FPC}
  dynlibs;
{$ELSE}
  Windows;
{$ENDIF}

function Bound(const Name: string): Pointer;
begin
{$IFDEF FPC}
  Result := GetProcedureAddress(TLibHandle(TdLibraryHandle), AnsiString(Name));
{$ELSE}
  Result := Windows.GetProcAddress(HMODULE(TdLibraryHandle), PChar(Name));
{$ENDIF}
  if Result = nil then
    raise ETallidorLibraryError.Create(TdPrintable(TdLibrarySource) + ' is not the simulator build of TallidorUSB: ' +
      'it has no ' + Name + '; set ' + TallidorUSBLibraryVariable + ' to the simulator library (' +
      {$IFDEF MSWINDOWS}'TallidorUSBSim.dll'{$ELSE}'libTallidorUSBSim.so.2'{$ENDIF} + ')');
end;

procedure TdLoadSimulator;
begin
  TdLoadLibrary(lkSimulator);
  @tdSimSetTimeDivisor := Bound('tdSimSetTimeDivisor');
  @tdSimPlugReader := Bound('tdSimPlugReader');
  @tdSimUnplugReader := Bound('tdSimUnplugReader');
  @tdSimReleaseReader := Bound('tdSimReleaseReader');
  @tdSimReaderCommandCount := Bound('tdSimReaderCommandCount');
  @tdSimReaderCommandText := Bound('tdSimReaderCommandText');
  @tdSimReaderClearLog := Bound('tdSimReaderClearLog');
  @tdSimReaderPlaceKey := Bound('tdSimReaderPlaceKey');
  @tdSimReaderRemoveKey := Bound('tdSimReaderRemoveKey');
  @tdSimReaderGetKeyMemory := Bound('tdSimReaderGetKeyMemory');
  @tdSimReaderEventMode := Bound('tdSimReaderEventMode');
end;

end.
