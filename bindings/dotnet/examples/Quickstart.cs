// Quickstart: scans, connects to the first reader, prints the key's identity,
// reads page 0 and disconnects.
//
//   mono Quickstart.exe          a real reader, through the library for readers
//   mono Quickstart.exe --sim    a virtual reader with a key on it, through the
//                                simulator build (libTallidorUSBSim.so.2, TallidorUSBSim.dll)
//
// Either is the file TALLIDOR_USB_LIBRARY names, else found beside the program,
// else through the system's library search.
using System;
using System.Collections.Generic;
using Tallidor;
using Tallidor.Simulation;

internal static class Quickstart
{
    private static int Main(string[] args)
    {
        try {
            if (args.Length > 0 && args[0] == "--sim") new VirtualReader(1001).PlaceKey("23", "0123456789AB", "5A");

            List<ReaderInfo> readers = Library.Scan();
            Console.WriteLine(readers.Count + " reader(s)");
            if (readers.Count == 0) return 1;

            using (var reader = new Reader(readers[0].DeviceId)) {
                reader.Connect();
                Console.WriteLine("reader " + reader.DeviceId + ", serial number " + readers[0].SerialNumber);
                KeyIdentity key = reader.Key();
                if (!key.Present) {
                    Console.WriteLine("no key");
                    return 0;
                }
                Console.WriteLine("key " + key.Id + " family " + key.FamilyCode + " CRC " + key.Crc);
                Console.WriteLine("page 0: " + BitConverter.ToString(reader.ReadPage(0)).Replace("-", ""));
            }
        } catch (TallidorException error) {
            Console.Error.WriteLine("error " + error.Code + ": " + error.LibraryMessage);
            return 1;
        } catch (LibraryLoadException error) {
            Console.Error.WriteLine(error.Message);
            return 1;
        }
        return 0;
    }
}
