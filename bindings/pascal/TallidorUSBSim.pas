{ Virtual readers for tests: the reader-model functions of the simulator
  build of the library (TallidorUSBSim). Use it with TALLIDORUSB_SIMULATOR
  defined, so that TallidorUSB's declarations load the same file. }
unit TallidorUSBSim;

interface

uses
  TallidorUSB;

type
  PSimReader = Pointer;

{ Every wait and sleep of the library lasts 1/divisor of its time. }
procedure tdSimSetTimeDivisor(divisor: LongInt); stdcall; external TallidorUSBLibrary;
{ A virtual reader whose EEPROM carries this serial number (0 to 65535). }
function tdSimPlugReader(serialNumber: LongInt): PSimReader; stdcall; external TallidorUSBLibrary;
procedure tdSimUnplugReader(reader: PSimReader); stdcall; external TallidorUSBLibrary;
procedure tdSimReleaseReader(reader: PSimReader); stdcall; external TallidorUSBLibrary;
function tdSimReaderCommandCount(reader: PSimReader): LongInt; stdcall; external TallidorUSBLibrary;
function tdSimReaderCommandText(reader: PSimReader; index: LongInt; text: PAnsiChar; size: LongInt): LongInt;
  stdcall; external TallidorUSBLibrary;
procedure tdSimReaderClearLog(reader: PSimReader); stdcall; external TallidorUSBLibrary;
{ "23": 16 x 32 bytes, "14": 1 x 32, "37": 511 x 64, any other family none. }
procedure tdSimReaderPlaceKey(reader: PSimReader; familyCode, id, crc: PAnsiChar); stdcall;
  external TallidorUSBLibrary;
procedure tdSimReaderRemoveKey(reader: PSimReader); stdcall; external TallidorUSBLibrary;
function tdSimReaderGetKeyMemory(reader: PSimReader; data: PByte; size: LongInt): LongInt; stdcall;
  external TallidorUSBLibrary;
function tdSimReaderEventMode(reader: PSimReader): LongInt; stdcall; external TallidorUSBLibrary;

implementation

end.
