{ quickstart: scans, connects to the first reader, prints the key's identity,
  reads page 0 and disconnects.

    quickstart          a real reader
    quickstart --sim    a virtual reader with a key on it; only when compiled
                        with TALLIDORUSB_SIMULATOR (fpc -dTALLIDORUSB_SIMULATOR) }
program quickstart;

{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
  SysUtils,
{$IFDEF TALLIDORUSB_SIMULATOR}
  TallidorUSBSim,
{$ENDIF}
  TallidorUSB;

var
  Readers: TDeviceListEntries;
  Reader: TDeviceListEntry;
  Key: TKeyIdentity;
  Page: TBytes;
  I: Integer;
begin
{$IFDEF TALLIDORUSB_SIMULATOR}
  if ParamStr(1) = '--sim' then
    tdSimReaderPlaceKey(tdSimPlugReader(1001), '23', '0123456789AB', '5A');
{$ENDIF}
  try
    Readers := TdScan;
    WriteLn(Length(Readers), ' reader(s)');
    if Length(Readers) = 0 then
      Halt(1);
    Reader := Readers[0];
    TdCheck(tdUSBConnectToDevice(Reader.deviceId), 'tdUSBConnectToDevice');
    try
      WriteLn('reader ', Reader.deviceId, ', serial number ', TdText(Reader.serialNumber));
      Key := TdKeyIdentity(Reader.deviceId);
      if Key.keyPresent <> 1 then
        WriteLn('no key')
      else
      begin
        WriteLn('key ', TdText(Key.id), ' family ', TdText(Key.familyCode), ' CRC ', TdText(Key.crc));
        Page := TdReadPage(Reader.deviceId, 0);
        Write('page 0: ');
        for I := 0 to High(Page) do
          Write(IntToHex(Page[I], 2));
        WriteLn;
      end;
    finally
      tdUSBDisconnectFromDevice(Reader.deviceId);
    end;
  except
    on E: ETallidorError do
    begin
      WriteLn(ErrOutput, 'error ', E.Code, ': ', E.LibraryMessage);
      Halt(1);
    end;
  end;
end.
