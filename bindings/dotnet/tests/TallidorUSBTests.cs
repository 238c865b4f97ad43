// Tests of the .NET binding against the simulator build of the library.
// A program of its own (no test framework needed): each case runs with a
// clean bus and registry; the exit code is the number of failed cases.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Tallidor;
using Tallidor.Native;
using Tallidor.Simulation;

internal static class TallidorUSBTests
{
    private const string KeyId = "0123456789AB";
    private const string KeyCrc = "5A";
    private const int PatienceMilliseconds = 20000; // a hang guard, not a speed requirement

    private static readonly List<VirtualReader> plugged = new List<VirtualReader>();

    private static void Expect(bool condition, string what)
    {
        if (!condition) throw new Exception("expected " + what);
    }

    private static void ExpectEqual<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(what + ": expected " + expected + ", got " + actual);
    }

    private static TException ExpectThrows<TException>(Action call) where TException : Exception
    {
        try {
            call();
        } catch (TException error) {
            return error;
        }
        throw new Exception("expected " + typeof(TException).Name);
    }

    private static VirtualReader Plug(int serialNumber, string familyCode)
    {
        var virtualReader = new VirtualReader(serialNumber);
        plugged.Add(virtualReader);
        if (familyCode != null) virtualReader.PlaceKey(familyCode, KeyId, KeyCrc);
        return virtualReader;
    }

    private static Reader Scanned(int serialNumber)
    {
        ReaderInfo info = Library.Scan().Single(reader => reader.SerialNumber == serialNumber.ToString());
        return new Reader(info.DeviceId);
    }

    private static byte[] Pattern(int size, int seed)
    {
        var bytes = new byte[size];
        for (int i = 0; i < size; ++i) bytes[i] = (byte)(seed + i * 37 + (i >> 8));
        return bytes;
    }

    private static void RecordLayout()
    {
        ExpectEqual(944, Marshal.SizeOf(typeof(DeviceListEntry)), "DeviceListEntry size");
        ExpectEqual(36, Marshal.SizeOf(typeof(Tallidor.Native.KeyIdentity)), "KeyIdentity size");
        var entry = typeof(DeviceListEntry);
        var key = typeof(Tallidor.Native.KeyIdentity);
        var offsets = new[] {
            Tuple.Create(entry, "serialNumber", 0),
            Tuple.Create(entry, "filler1", 50),
            Tuple.Create(entry, "connectionState", 52),
            Tuple.Create(entry, "reserved", 56),
            Tuple.Create(entry, "reservedText", 60),
            Tuple.Create(entry, "vendorId", 160),
            Tuple.Create(entry, "productId", 164),
            Tuple.Create(entry, "versionNumber", 168),
            Tuple.Create(entry, "friendlyName", 172),
            Tuple.Create(entry, "deviceDescription", 427),
            Tuple.Create(entry, "productString", 682),
            Tuple.Create(entry, "filler2", 938),
            Tuple.Create(entry, "deviceId", 940),
            Tuple.Create(key, "keyPresent", 0),
            Tuple.Create(key, "status", 4),
            Tuple.Create(key, "id", 16),
            Tuple.Create(key, "familyCode", 29),
            Tuple.Create(key, "crc", 32),
            Tuple.Create(key, "reserved", 35),
        };
        foreach (var field in offsets)
            ExpectEqual(field.Item3, Marshal.OffsetOf(field.Item1, field.Item2).ToInt32(), field.Item2 + " offset");
    }

    private static void RoundTrip()
    {
        VirtualReader virtualReader = Plug(4242, "23");
        using (Reader reader = Scanned(4242)) {
            ExpectEqual(0x04D8, reader.Info().VendorId, "vendor ID");
            ExpectEqual("Tallidor Reader", reader.Info().ProductString, "product string");
            reader.Connect();
            ExpectEqual(ConnectionState.Open, reader.Info().ConnectionState, "state");
            Tallidor.KeyIdentity key = reader.Key();
            Expect(key.Present && key.Status == "KEY_PRESENT" && key.Id == KeyId && key.FamilyCode == "23" &&
                   key.Crc == KeyCrc, "the key's identity");

            byte[] data = Pattern(16 * 32, 5);
            reader.Write(data);
            Expect(virtualReader.KeyMemory().SequenceEqual(data), "the key memory written");
            Expect(reader.ReadPage(5).SequenceEqual(data.Skip(5 * 32).Take(32)), "page 5 read back");
            Expect(reader.ReadAll().SequenceEqual(data), "the whole memory read back");

            var events = new List<KeyEventArgs>();
            int handlerThread = -1;
            var arrived = new ManualResetEvent(false);
            reader.KeyChanged += (sender, e) => {
                handlerThread = Thread.CurrentThread.ManagedThreadId;
                lock (events) events.Add(e);
                arrived.Set();
            };
            reader.StartWatch();
            Expect(virtualReader.EventMode, "event mode on");
            virtualReader.RemoveKey();
            Expect(arrived.WaitOne(PatienceMilliseconds), "a key event");
            reader.StopWatch();
            Expect(!virtualReader.EventMode, "event mode off");
            Expect(!events[0].Placed && events[0].DeviceId == reader.DeviceId, "a removal");
            Expect(handlerThread != Thread.CurrentThread.ManagedThreadId, "the handler on the library's thread");
        }
        ExpectEqual(ConnectionState.Closed, Scanned(4242).Info().ConnectionState, "state after Dispose");
    }

    // Starts a watch whose reader and handler nobody else refers to.
    private static WeakReference StartUnreferencedWatch(int deviceId, ManualResetEvent arrived)
    {
        var reader = new Reader(deviceId);
        reader.Connect();
        reader.KeyChanged += (sender, e) => arrived.Set();
        reader.StartWatch();
        return new WeakReference(reader);
    }

    private static void HandlersSurviveACollection()
    {
        VirtualReader virtualReader = Plug(1, null);
        var arrived = new ManualResetEvent(false);
        WeakReference reader = StartUnreferencedWatch(Scanned(1).DeviceId, arrived);
        for (int i = 0; i < 3; ++i) {
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
        virtualReader.PlaceKey("23", KeyId, KeyCrc);
        Expect(arrived.WaitOne(PatienceMilliseconds), "a key event after the collection");
        Expect(reader.IsAlive, "the watched reader kept alive");
        ((Reader)reader.Target).Dispose();
        Expect(!virtualReader.EventMode, "event mode off");
    }

    private static void ThrowingHandlerIsReportedToTheCaller()
    {
        VirtualReader virtualReader = Plug(1, null);
        using (Reader reader = Scanned(1)) {
            reader.Connect();
            int calls = 0;
            var second = new ManualResetEvent(false);
            reader.KeyChanged += (sender, e) => {
                if (Interlocked.Increment(ref calls) == 2) second.Set();
                throw new InvalidOperationException("handler failed");
            };
            reader.StartWatch();
            virtualReader.PlaceKey("23", KeyId, KeyCrc);
            virtualReader.RemoveKey();
            Expect(second.WaitOne(PatienceMilliseconds), "the watch going on after a throw");
            var error = ExpectThrows<CallbackException>(reader.StopWatch);
            Expect(error.InnerException is InvalidOperationException, "the handler's exception inside");
            reader.StopWatch(); // reported once
        }
    }

    private static void WatchStoppedFromItsOwnHandler()
    {
        VirtualReader virtualReader = Plug(1, null);
        using (Reader reader = Scanned(1)) {
            reader.Connect();
            var stopped = new ManualResetEvent(false);
            reader.KeyChanged += (sender, e) => {
                reader.StopWatch(); // returns at once: the thread ends after this handler
                stopped.Set();
            };
            reader.StartWatch();
            virtualReader.PlaceKey("23", KeyId, KeyCrc);
            Expect(stopped.WaitOne(PatienceMilliseconds), "the switch-off inside the handler returning");
            Expect(!virtualReader.EventMode, "event mode off");
            Expect(reader.Key().Present, "the reader answering commands again");
        }
    }

    private static void WatchEndsWhenTheReaderGoes()
    {
        VirtualReader virtualReader = Plug(1, null);
        using (Reader reader = Scanned(1)) {
            reader.Connect();
            var ended = new ManualResetEvent(false);
            reader.WatchEnded += (sender, e) => ended.Set();
            reader.StartWatch();
            virtualReader.Unplug();
            Expect(ended.WaitOne(PatienceMilliseconds), "the end of the watch");
        }
    }

    private static void ErrorCarriesCodeAndMessage()
    {
        Plug(1, null);
        var unknown = ExpectThrows<ConnectionStateException>(() => new Reader(4711).Connect());
        ExpectEqual(ErrorCode.DeviceNotFound, unknown.Code, "code");
        ExpectEqual("Device not found", unknown.LibraryMessage, "message");
        ExpectEqual("tdUSBConnectToDevice: Device not found (-11)", unknown.Message, "text");

        var closed = ExpectThrows<ConnectionStateException>(() => Scanned(1).Key());
        ExpectEqual(ErrorCode.NotConnected, closed.Code, "code");
        ExpectEqual("No open connection to the Tallidor", closed.LibraryMessage, "message");
        ExpectEqual(ErrorCode.NotConnected, Library.LastError, "last error");

        var families = new Dictionary<int, Type> {
            { ErrorCode.BufferTooSmall, typeof(BadArgumentException) },
            { ErrorCode.IllegalColor, typeof(BadArgumentException) },
            { ErrorCode.NoDevice, typeof(ConnectionStateException) },
            { ErrorCode.EventMode, typeof(ConnectionStateException) },
            { ErrorCode.NoKey, typeof(KeyAccessException) },
            { ErrorCode.WrongPassword, typeof(DeviceException) },
            { ErrorCode.Timeout, typeof(TransferException) },
            { ErrorCode.Busy, typeof(BusyException) },
            { ErrorCode.NotImplemented, typeof(UnsupportedException) },
            { -2, typeof(TallidorException) },
        };
        foreach (var family in families)
            ExpectEqual(family.Value, Library.ErrorFor(family.Key, "").GetType(), "family of " + family.Key);
        ExpectEqual("Unknown error code (-30)", Library.ErrorMessage(-30), "fallback text");
    }

    private static void SizesAreCheckedBeforeTheLibraryIsAsked()
    {
        VirtualReader virtualReader = Plug(1, "23");
        using (Reader reader = Scanned(1)) {
            reader.Connect();
            virtualReader.ClearLog();
            var cases = new Dictionary<Action, int> {
                { () => reader.ReadPage(16), ErrorCode.IllegalPage },
                { () => reader.Write(new byte[33]), ErrorCode.WrongPageSize },
                { () => reader.Write(new byte[17 * 32]), ErrorCode.WrongPageCount },
                { () => reader.WriteEeprom(new byte[63]), ErrorCode.WrongPageSize },
                { () => reader.WriteProgramMemory(0, new byte[17]), ErrorCode.WrongDataSize },
                { () => reader.ReadProgramMemory(0, 62), ErrorCode.BufferTooSmall },
            };
            foreach (var call in cases)
                ExpectEqual(call.Value, ExpectThrows<BadArgumentException>(call.Key).Code, "code");
            Expect(virtualReader.Commands().All(command => command == "key"), "only key queries sent");
            ExpectThrows<ArgumentException>(() => reader.EraseEeprom("cut\0short"));
        }
    }

    private static void LibraryInformation()
    {
        ExpectEqual("2.3.7", Library.Version, "version");
        Expect(Library.Path.Contains("TallidorUSBSim"), "the simulator's path");
    }

    // A file whose headers say what a Windows DLL built for the bitness says (0: no PE header); the rest
    // is zeros.
    private static void FakeDll(string path, int bits)
    {
        Directory.CreateDirectory(Path.GetDirectoryName(path));
        const int peOffset = 0x80;
        var header = new byte[peOffset + 24];
        if (bits != 0) {
            header[0] = (byte)'M';
            header[1] = (byte)'Z';
            BitConverter.GetBytes(peOffset).CopyTo(header, 60);
            new byte[] { (byte)'P', (byte)'E', 0, 0 }.CopyTo(header, peOffset);
            BitConverter.GetBytes((ushort)(bits == 64 ? 0x8664 : 0x014C)).CopyTo(header, peOffset + 4);
        }
        File.WriteAllBytes(path, header);
    }

    private sealed class ChoiceCase
    {
        public string Name;
        public int Bits;
        public bool Windows = true;
        public LibraryKind Kind = LibraryKind.Readers;
        public Dictionary<string, int> Files = new Dictionary<string, int>(); // path beside the program -> bitness
        public string Variable;  // a file of the table's folder that TALLIDOR_USB_LIBRARY names
        public string Loads;     // the file chosen, beside the program; null: the system's search, or refused
        public string Refused;   // a text of the refusal's message
    }

    private const string X64 = "runtimes/win-x64/native/TallidorUSB.dll";
    private const string X86 = "runtimes/win-x86/native/TallidorUSB.dll";

    private static readonly ChoiceCase[] choiceCases = {
        new ChoiceCase { Name = "nothing there: the system's search", Bits = 64 },
        new ChoiceCase { Name = "the x64 folder for 64 bits", Bits = 64,
                         Files = { { X64, 64 }, { X86, 32 }, { "TallidorUSB.dll", 64 } }, Loads = X64 },
        new ChoiceCase { Name = "the x86 folder for 32 bits", Bits = 32,
                         Files = { { X64, 64 }, { X86, 32 }, { "TallidorUSB.dll", 32 } }, Loads = X86 },
        new ChoiceCase { Name = "the other bitness's folder is not looked in", Bits = 64, Files = { { X86, 32 } } },
        new ChoiceCase { Name = "a DLL beside the program still works", Bits = 32, Files = { { "TallidorUSB.dll", 32 } },
                         Loads = "TallidorUSB.dll" },
        new ChoiceCase { Name = "a DLL of the other bitness beside the program is refused", Bits = 64,
                         Files = { { "TallidorUSB.dll", 32 }, { X86, 32 } },
                         Refused = "TallidorUSB.dll is a 32-bit DLL; this 64-bit process needs the 64-bit DLL" },
        new ChoiceCase { Name = "a DLL of the other bitness in the bitness's folder is refused", Bits = 32,
                         Files = { { X86, 64 } }, Refused = "is a 64-bit DLL; this 32-bit process needs the 32-bit DLL" },
        new ChoiceCase { Name = "a file without a PE header is left to the loader", Bits = 64, Files = { { X64, 0 } },
                         Loads = X64 },
        new ChoiceCase { Name = "the variable wins", Bits = 64, Files = { { X64, 64 }, { "named.dll", 64 } },
                         Variable = "named.dll", Loads = "named.dll" },
        new ChoiceCase { Name = "a named DLL of the other bitness is refused", Bits = 64,
                         Files = { { X64, 64 }, { "named.dll", 32 } }, Variable = "named.dll",
                         Refused = "named.dll is a 32-bit DLL; this 64-bit process needs" },
        new ChoiceCase { Name = "the simulator in the bitness's folder", Bits = 32, Kind = LibraryKind.Simulator,
                         Files = { { X86, 32 }, { "runtimes/win-x86/native/TallidorUSBSim.dll", 32 } },
                         Loads = "runtimes/win-x86/native/TallidorUSBSim.dll" },
        new ChoiceCase { Name = "elsewhere the package's Windows folders are not looked in", Bits = 64, Windows = false,
                         Files = { { "runtimes/win-x64/native/libTallidorUSB.so.2", 64 }, { "libTallidorUSB.so.2", 0 } },
                         Loads = "libTallidorUSB.so.2" },
    };

    private static void LibraryChoiceByBitness()
    {
        ExpectEqual(Environment.Is64BitProcess ? 64 : 32, LibraryChoice.ProcessBits, "the process's bitness");
        foreach (ChoiceCase test in choiceCases) {
            string folder = Path.Combine(Path.GetTempPath(), "TallidorUSBTests-" + Guid.NewGuid().ToString("N"));
            Func<string, string> within = file => Path.Combine(folder, file.Replace('/', Path.DirectorySeparatorChar));
            try {
                Directory.CreateDirectory(folder);
                foreach (var file in test.Files) FakeDll(within(file.Key), file.Value);
                string named = test.Variable == null ? null : within(test.Variable);
                bool searched;
                string chosen = LibraryChoice.Choose(test.Kind, name => name == LibraryChoice.Variable ? named : null,
                                                     folder, test.Windows, test.Bits, out searched);
                string problem = LibraryChoice.BitnessProblem(chosen, test.Windows, test.Bits);
                if (test.Refused != null) {
                    Expect(problem != null && problem.Contains(test.Refused), test.Name + ": refused, got " + problem);
                } else {
                    ExpectEqual(null, problem, test.Name + ": no refusal");
                    ExpectEqual(test.Loads == null, searched, test.Name + ": the system's search");
                    ExpectEqual(test.Loads == null ? LibraryChoice.FileName(test.Kind, test.Windows) : within(test.Loads),
                                chosen, test.Name + ": the file");
                }
            } finally {
                Directory.Delete(folder, true);
            }
        }
    }

    private static int Main()
    {
        VirtualReader.SetTimeDivisor(20);
        var tests = new Dictionary<string, Action> {
            { "RecordLayout", RecordLayout },
            { "RoundTrip", RoundTrip },
            { "HandlersSurviveACollection", HandlersSurviveACollection },
            { "ThrowingHandlerIsReportedToTheCaller", ThrowingHandlerIsReportedToTheCaller },
            { "WatchStoppedFromItsOwnHandler", WatchStoppedFromItsOwnHandler },
            { "WatchEndsWhenTheReaderGoes", WatchEndsWhenTheReaderGoes },
            { "ErrorCarriesCodeAndMessage", ErrorCarriesCodeAndMessage },
            { "SizesAreCheckedBeforeTheLibraryIsAsked", SizesAreCheckedBeforeTheLibraryIsAsked },
            { "LibraryInformation", LibraryInformation },
            { "LibraryChoiceByBitness", LibraryChoiceByBitness },
        };
        int failed = 0;
        foreach (var test in tests) {
            try {
                test.Value();
                Console.WriteLine("[ OK ] " + test.Key);
            } catch (Exception error) {
                ++failed;
                Console.WriteLine("[FAIL] " + test.Key + ": " + error);
            } finally {
                foreach (VirtualReader virtualReader in plugged) virtualReader.Dispose();
                plugged.Clear();
                Library.Scan();
            }
            if (Library.DeviceCount != 0) {
                ++failed;
                Console.WriteLine("[FAIL] " + test.Key + ": the registry is not empty afterwards");
            }
        }
        Console.WriteLine(failed == 0 ? "all passed" : failed + " failed");
        return failed;
    }
}
