{ quickstart: scans, connects to the first reader, prints the key's identity,
  reads page 0 and disconnects.

    quickstart          a real reader, through the library for readers
    quickstart --sim    a virtual reader with a key on it, through the simulator
                        build (libTallidorUSBSim.so.2, TallidorUSBSim.dll)

  Either is the file TALLIDOR_USB_LIBRARY names, else found beside the
  program, else through the system's library search (TallidorUSBDynamic). }
program quickstart;

{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
  SysUtils,
  TallidorUSBDynamic,
  TallidorUSBSimDynamic;

var
  Readers: TDeviceListEntries;
  Reader: TDeviceListEntry;
  Key: TKeyIdentity;
  Page: TBytes;
  I: Integer;
begin
  try
    if ParamStr(1) = '--sim' then
    begin
      TdLoadSimulator;
      tdSimReaderPlaceKey(tdSimPlugReader(1001), '23', '0123456789AB', '5A');
    end
    else
      TdLoadLibrary;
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
    on E: ETallidorLibraryError do
    begin
      WriteLn(ErrOutput, E.Message);
      Halt(1);
    end;
  end;
end.
