{ Tests of the Pascal units against the simulator build of the library. The
  unit bound when the program loads: compile with TALLIDORUSB_SIMULATOR
  defined. The units loaded at run time: compile with TALLIDORUSB_DYNAMIC
  defined (the simulator is then found as TallidorUSBDynamic says). The exit
  code is the number of failed checks. }
program TallidorUSBTest;

uses
{$IFDEF FPC}{$IFDEF UNIX}
  cthreads, { callbacks come from the library's threads }
{$ENDIF}{$ENDIF}
  SysUtils,
{$IFDEF TALLIDORUSB_DYNAMIC}
  TallidorUSBDynamic,
  TallidorUSBSimDynamic;
{$ELSE}
  TallidorUSB,
  TallidorUSBSim;
{$ENDIF}

const
  KeyId = '0123456789AB';
  KeyCrc = '5A';
  PatienceMs = 20000; { a hang guard, not a speed requirement }

var
  Failures: Integer = 0;
  EventCount: LongInt = 0;
  EventDevice: LongInt = -1;
  EventStatus: array[0..11] of AnsiChar;

procedure Expect(Condition: Boolean; const What: string);
begin
  if not Condition then
  begin
    WriteLn('[FAIL] ', What);
    Inc(Failures);
  end;
end;

{ Runs on the library's event thread: copies what it needs, raises nothing. }
procedure OnKey(deviceId: LongInt; identity: PKeyIdentity); stdcall;
begin
  if identity <> nil then
    Move(identity^.status, EventStatus, SizeOf(EventStatus));
  EventDevice := deviceId;
  EventCount := EventCount + 1;
end;

function Offset(Field, RecordStart: Pointer): NativeUInt;
begin
  Result := NativeUInt(Field) - NativeUInt(RecordStart);
end;

procedure TestRecordLayout;
var
  Entry: TDeviceListEntry;
  Key: TKeyIdentity;
begin
  Expect(SizeOf(TDeviceListEntry) = 944, 'DeviceListEntry is 944 bytes');
  Expect(SizeOf(TKeyIdentity) = 36, 'KeyIdentity is 36 bytes');
  Expect(Offset(@Entry.connectionState, @Entry) = 52, 'connectionState at 52');
  Expect(Offset(@Entry.reservedText, @Entry) = 60, 'reservedText at 60');
  Expect(Offset(@Entry.vendorId, @Entry) = 160, 'vendorId at 160');
  Expect(Offset(@Entry.friendlyName, @Entry) = 172, 'friendlyName at 172');
  Expect(Offset(@Entry.deviceDescription, @Entry) = 427, 'deviceDescription at 427');
  Expect(Offset(@Entry.productString, @Entry) = 682, 'productString at 682');
  Expect(Offset(@Entry.filler2, @Entry) = 938, 'filler2 at 938');
  Expect(Offset(@Entry.deviceId, @Entry) = 940, 'deviceId at 940');
  Expect(Offset(@Key.status, @Key) = 4, 'status at 4');
  Expect(Offset(@Key.id, @Key) = 16, 'id at 16');
  Expect(Offset(@Key.familyCode, @Key) = 29, 'familyCode at 29');
  Expect(Offset(@Key.crc, @Key) = 32, 'crc at 32');
end;

{ The device ID of the registered reader with this serial number, or -1. }
function DeviceIdOf(SerialNumber: Integer): LongInt;
var
  Entries: TDeviceListEntries;
  I: Integer;
begin
  Result := -1;
  Entries := TdScan;
  for I := 0 to High(Entries) do
    if TdText(Entries[I].serialNumber) = IntToStr(SerialNumber) then
      Result := Entries[I].deviceId;
end;

procedure WaitForEvents(Count: LongInt);
var
  Waited: Integer;
begin
  Waited := 0;
  while (EventCount < Count) and (Waited < PatienceMs) do
  begin
    Sleep(5);
    Inc(Waited, 5);
  end;
end;

procedure TestRoundTrip;
var
  Sim: PSimReader;
  Id, I: LongInt;
  Key: TKeyIdentity;
  Data, Page, Memory: TBytes;
begin
  Sim := tdSimPlugReader(4242);
  tdSimReaderPlaceKey(Sim, '23', KeyId, KeyCrc);
  Id := DeviceIdOf(4242);
  Expect(Id >= 0, 'the scan finds the reader');
  TdCheck(tdUSBConnectToDevice(Id), 'tdUSBConnectToDevice');

  Key := TdKeyIdentity(Id);
  Expect((Key.keyPresent = 1) and (TdText(Key.status) = 'KEY_PRESENT'), 'a key is present');
  Expect((TdText(Key.id) = KeyId) and (TdText(Key.familyCode) = '23') and (TdText(Key.crc) = KeyCrc),
    'the key''s identity');

  SetLength(Data, 16 * 32);
  for I := 0 to High(Data) do
    Data[I] := Byte(7 + I * 37 + (I shr 8));
  TdWritePages(Id, Data);
  SetLength(Memory, 16 * 32);
  Expect(tdSimReaderGetKeyMemory(Sim, @Memory[0], Length(Memory)) = 16 * 32, 'the key has 512 bytes');
  Expect(CompareMem(@Memory[0], @Data[0], Length(Data)), 'the key memory written');
  Page := TdReadPage(Id, 5);
  Expect((Length(Page) = 32) and CompareMem(@Page[0], @Data[5 * 32], 32), 'page 5 read back');

  EventCount := 0;
  TdCheck(tdUSBSetEventmode(Id, 1, 1, OnKey, nil), 'tdUSBSetEventmode');
  Expect(tdSimReaderEventMode(Sim) = 1, 'event mode on');
  tdSimReaderRemoveKey(Sim);
  WaitForEvents(1);
  TdCheck(tdUSBSetEventmode(Id, 0, 0, nil, nil), 'tdUSBSetEventmode');
  Expect(EventCount = 1, 'one key event');
  Expect((TdText(EventStatus) = 'KEY_REMOVED') and (EventDevice = Id), 'the removal reported');
  Expect(tdSimReaderEventMode(Sim) = 0, 'event mode off');

  TdCheck(tdUSBDisconnectFromDevice(Id), 'tdUSBDisconnectFromDevice');
  tdSimReleaseReader(Sim);
end;

procedure TestErrors;
var
  Sim: PSimReader;
  Id: LongInt;
  Key: TKeyIdentity;
begin
  Sim := tdSimPlugReader(1);
  tdSimReaderPlaceKey(Sim, '23', KeyId, KeyCrc);
  Id := DeviceIdOf(1);
  Expect(tdUSBGetKeyID(Id, @Key) = TD_ERR_NOT_CONNECTED, 'no key query on a closed reader');
  Expect(tdUSBGetLastError = TD_ERR_NOT_CONNECTED, 'the last error stored');
  Expect(TdErrorMessage(tdUSBGetLastError) = 'No open connection to the Tallidor', 'the last error''s text');
  Expect(TdErrorMessage(-30) = 'Unknown error code (-30)', 'the text of a code without one');

  try
    TdKeyIdentity(4711);
    Expect(False, 'an unknown reader raises');
  except
    on E: EConnectionState do
      Expect((E.Code = TD_ERR_DEVICE_NOT_FOUND) and (E.LibraryMessage = 'Device not found') and
        (E.Message = 'tdUSBGetKeyID: Device not found (-11)'), 'code and message of the exception');
  end;

  TdCheck(tdUSBConnectToDevice(Id), 'tdUSBConnectToDevice');
  tdSimReaderClearLog(Sim);
  try
    TdReadPage(Id, 16);
    Expect(False, 'page 16 of a 16-page key raises');
  except
    on E: EBadArgument do
      Expect(E.Code = TD_ERR_ILLEGAL_PAGE, 'an illegal page');
  end;
  Expect(tdSimReaderCommandCount(Sim) = 2, 'only the geometry queries sent');
  try
    TdWriteEeprom(Id, TBytes.Create(1, 2, 3));
    Expect(False, 'a short EEPROM image raises');
  except
    on E: EBadArgument do
      Expect(E.Code = TD_ERR_WRONG_PAGE_SIZE, 'a wrong EEPROM size');
  end;
  TdCheck(tdUSBDisconnectFromDevice(Id), 'tdUSBDisconnectFromDevice');

  Expect(TdErrorClass(TD_ERR_NO_KEY) = EKeyAccess, 'the family of NO_KEY');
  Expect(TdErrorClass(TD_ERR_TIMEOUT) = ETransferError, 'the family of TIMEOUT');
  Expect(TdErrorClass(TD_ERR_BUSY) = EBusy, 'the family of BUSY');
  Expect(TdErrorClass(TD_ERR_WRONG_PASSWORD) = EDeviceError, 'the family of WRONG_PASSWORD');
  Expect(TdErrorClass(-2) = ETallidorError, 'a code without a family');
  tdSimReleaseReader(Sim);
end;

begin
{$IFDEF TALLIDORUSB_DYNAMIC}
  TdLoadSimulator;
{$ENDIF}
  tdSimSetTimeDivisor(20);
  TestRecordLayout;
  TestRoundTrip;
  TestErrors;
  tdUSBScanDevices;
  Expect(tdUSBGetNumberOfDevices = 0, 'the registry empty at the end');
  if Failures = 0 then
    WriteLn('all passed');
  Halt(Failures);
end.
