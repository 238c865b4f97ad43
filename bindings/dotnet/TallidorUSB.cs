// TallidorUSB for .NET: readers, keys, event watches and reader memory over
// the P/Invoke declarations of TallidorUSB.Native.cs.
//
// Every failure throws an exception of the result code's family, derived
// from TallidorException, with the code and the library's message. Buffers
// are sized here before the library is called. Event and monitor handlers
// run on the library's threads; what they throw is kept and rethrown as a
// CallbackException by StopWatch, StopMonitor or Dispose.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Tallidor.Native;

namespace Tallidor
{
    public static class ErrorCode
    {
        public const int Ok = 0;
        public const int NoDevice = -1;
        public const int CannotConnect = -4;
        public const int NotConnected = -5;
        public const int WrongPageSize = -6;
        public const int BufferTooSmall = -7;
        public const int WrongPassword = -8;
        public const int Busy = -10;
        public const int DeviceNotFound = -11;
        public const int Unknown = -12;
        public const int IllegalDevice = -13;
        public const int WrongDataSize = -14;
        public const int Read = -15;
        public const int Timeout = -16;
        public const int WrongPageCount = -17;
        public const int WrongKeyType = -18;
        public const int EventMode = -19;
        public const int IllegalPage = -20;
        public const int Write = -21;
        public const int MultipleBootloaders = -22;
        public const int CorruptData = -23;
        public const int NotImplemented = -24;
        public const int NoKey = -25;
        public const int TooFewData = -26;
        public const int IndexOutOfRange = -27;
        public const int IllegalColor = -28;
        public const int NullPointer = -29;
    }

    public enum ConnectionState { Lost = 0, Closed = 1, Open = 2 }

    public enum Led { Green = 0, Red = 1, Off = 2 }

    /// <summary>A call of the library failed.</summary>
    public class TallidorException : Exception
    {
        public TallidorException(int code, string libraryMessage, string operation)
            : base((operation.Length > 0 ? operation + ": " : "") + libraryMessage + " (" + code + ")")
        {
            Code = code;
            LibraryMessage = libraryMessage;
        }

        public int Code { get; private set; }
        /// <summary>The library's message for the code.</summary>
        public string LibraryMessage { get; private set; }
    }

    /// <summary>A size, a page, an index or a colour was refused.</summary>
    public class BadArgumentException : TallidorException
    {
        public BadArgumentException(int code, string message, string operation) : base(code, message, operation) {}
    }

    /// <summary>The reader is unknown, gone, not connected, or in the wrong mode.</summary>
    public class ConnectionStateException : TallidorException
    {
        public ConnectionStateException(int code, string message, string operation) : base(code, message, operation) {}
    }

    /// <summary>No key lies on the reader, or its type has no usable memory.</summary>
    public class KeyAccessException : TallidorException
    {
        public KeyAccessException(int code, string message, string operation) : base(code, message, operation) {}
    }

    /// <summary>The reader refused a request or answered with something unusable.</summary>
    public class DeviceException : TallidorException
    {
        public DeviceException(int code, string message, string operation) : base(code, message, operation) {}
    }

    /// <summary>A reply did not come in time, or a transfer failed.</summary>
    public class TransferException : TallidorException
    {
        public TransferException(int code, string message, string operation) : base(code, message, operation) {}
    }

    /// <summary>Another thread holds the reader (a call from inside a monitor callback).</summary>
    public class BusyException : TallidorException
    {
        public BusyException(int code, string message, string operation) : base(code, message, operation) {}
    }

    /// <summary>The library does not implement the function.</summary>
    public class UnsupportedException : TallidorException
    {
        public UnsupportedException(int code, string message, string operation) : base(code, message, operation) {}
    }

    /// <summary>A handler threw on the library's thread; the original is the inner exception.</summary>
    public class CallbackException : Exception
    {
        public CallbackException(Exception inner) : base("a handler threw: " + inner.Message, inner) {}
    }

    public sealed class KeyIdentity
    {
        public bool Present { get; private set; }
        /// <summary>"KEY_PRESENT", "KEY_REMOVED" or "".</summary>
        public string Status { get; private set; }
        public string Id { get; private set; }
        public string FamilyCode { get; private set; }
        public string Crc { get; private set; }

        internal static KeyIdentity From(Native.KeyIdentity record)
        {
            return new KeyIdentity {
                Present = record.keyPresent == 1, Status = Texts.Decode(record.status), Id = Texts.Decode(record.id),
                FamilyCode = Texts.Decode(record.familyCode), Crc = Texts.Decode(record.crc)
            };
        }
    }

    public sealed class ReaderInfo
    {
        public int DeviceId { get; private set; }
        public string SerialNumber { get; private set; }
        public ConnectionState ConnectionState { get; private set; }
        public int VendorId { get; private set; }
        public int ProductId { get; private set; }
        public int VersionNumber { get; private set; }
        public string FriendlyName { get; private set; }
        public string DeviceDescription { get; private set; }
        public string ProductString { get; private set; }

        internal static ReaderInfo From(DeviceListEntry entry)
        {
            int length = Array.IndexOf(entry.productString, (ushort)0);
            var product = new StringBuilder();
            for (int i = 0; i < (length < 0 ? entry.productString.Length : length); ++i)
                product.Append((char)entry.productString[i]);
            return new ReaderInfo {
                DeviceId = entry.deviceId, SerialNumber = Texts.Decode(entry.serialNumber),
                ConnectionState = (ConnectionState)entry.connectionState, VendorId = entry.vendorId,
                ProductId = entry.productId, VersionNumber = entry.versionNumber,
                FriendlyName = Texts.Decode(entry.friendlyName),
                DeviceDescription = Texts.Decode(entry.deviceDescription),
                ProductString = product.ToString()
            };
        }
    }

    public sealed class KeyEventArgs : EventArgs
    {
        internal KeyEventArgs(int deviceId, KeyIdentity identity)
        {
            DeviceId = deviceId;
            Identity = identity;
        }

        public int DeviceId { get; private set; }
        public KeyIdentity Identity { get; private set; }
        public bool Placed { get { return Identity.Status == "KEY_PRESENT"; } }
    }

    internal static class Texts
    {
        /// <summary>A text from a fixed array of the library: up to its first NUL, if any.</summary>
        public static string Decode(byte[] field)
        {
            int length = Array.IndexOf(field, (byte)0);
            return Encoding.UTF8.GetString(field, 0, length < 0 ? field.Length : length);
        }
    }

    public static class Library
    {
        private const int ErrorTextSize = 100; // the minimum tdUSBGetErrorString accepts; every message fits
        private const int TextSize = 1024;

        /// <summary>The library's message for a result code.</summary>
        public static string ErrorMessage(int code)
        {
            var text = new byte[ErrorTextSize];
            return Loaded.Api.tdUSBGetErrorString(code, text, text.Length) == 0 ? Texts.Decode(text) : "";
        }

        /// <summary>The exception of a result code's family.</summary>
        public static TallidorException ErrorFor(int code, string operation)
        {
            string message = ErrorMessage(code);
            switch (code) {
                case ErrorCode.WrongPageSize: case ErrorCode.BufferTooSmall: case ErrorCode.WrongDataSize:
                case ErrorCode.WrongPageCount: case ErrorCode.IllegalPage: case ErrorCode.TooFewData:
                case ErrorCode.IndexOutOfRange: case ErrorCode.IllegalColor: case ErrorCode.NullPointer:
                    return new BadArgumentException(code, message, operation);
                case ErrorCode.NoDevice: case ErrorCode.CannotConnect: case ErrorCode.NotConnected:
                case ErrorCode.DeviceNotFound: case ErrorCode.IllegalDevice: case ErrorCode.EventMode:
                case ErrorCode.MultipleBootloaders:
                    return new ConnectionStateException(code, message, operation);
                case ErrorCode.WrongKeyType: case ErrorCode.NoKey:
                    return new KeyAccessException(code, message, operation);
                case ErrorCode.WrongPassword: case ErrorCode.Read: case ErrorCode.Write: case ErrorCode.CorruptData:
                    return new DeviceException(code, message, operation);
                case ErrorCode.Timeout: case ErrorCode.Unknown:
                    return new TransferException(code, message, operation);
                case ErrorCode.Busy:
                    return new BusyException(code, message, operation);
                case ErrorCode.NotImplemented:
                    return new UnsupportedException(code, message, operation);
                default:
                    return new TallidorException(code, message, operation);
            }
        }

        /// <summary>The result of a call; a negative one throws.</summary>
        internal static int Check(int result, string operation)
        {
            if (result < 0) throw ErrorFor(result, operation);
            return result;
        }

        private static string Text(LibraryText get, string operation)
        {
            var text = new byte[TextSize];
            Check(get(text, text.Length), operation);
            return Texts.Decode(text);
        }

        public static string Version
        {
            get { return Text(Loaded.Api.tdUSBGetLibraryVersion, "tdUSBGetLibraryVersion"); }
        }
        /// <summary>Where the binding found the library: the path it loaded, or the name the system's
        /// search found. Loads the library for readers if nothing is loaded yet.</summary>
        public static string Source { get { return Loaded.Source; } }
        /// <summary>The file the library was loaded from, as the library reports it.</summary>
        public static string Path { get { return Text(Loaded.Api.tdUSBGetLibraryPath, "tdUSBGetLibraryPath"); } }
        public static int LastError { get { return Loaded.Api.tdUSBGetLastError(); } }
        public static int DeviceCount { get { return Loaded.Api.tdUSBGetNumberOfDevices(); } }

        /// <summary>The readers the library knows now, newest first, without a scan.</summary>
        public static List<ReaderInfo> Readers()
        {
            int entrySize = Marshal.SizeOf(typeof(DeviceListEntry));
            for (;;) {
                int count = Loaded.Api.tdUSBGetNumberOfDevices();
                IntPtr entries = Marshal.AllocHGlobal(entrySize * Math.Max(count, 1));
                try {
                    int result = Loaded.Api.tdUSBGetDeviceList(entries, count);
                    if (result == ErrorCode.BufferTooSmall) continue; // a reader came meanwhile
                    Check(result, "tdUSBGetDeviceList");
                    var readers = new List<ReaderInfo>();
                    for (int i = 0; i < count; ++i) {
                        var slot = new IntPtr(entries.ToInt64() + i * entrySize);
                        var entry = (DeviceListEntry)Marshal.PtrToStructure(slot, typeof(DeviceListEntry));
                        // Slots behind the readers (one went meanwhile) are zero; a reader has its vendor ID.
                        if (entry.vendorId != 0) readers.Add(ReaderInfo.From(entry));
                    }
                    return readers;
                } finally {
                    Marshal.FreeHGlobal(entries);
                }
            }
        }

        /// <summary>Looks for readers attached and gives all the library knows.</summary>
        public static List<ReaderInfo> Scan()
        {
            Loaded.Api.tdUSBScanDevices();
            return Readers();
        }
    }

    /// <summary>One reader by its device ID. Dispose ends a watch and a monitor and disconnects a
    /// connection made here.</summary>
    public sealed class Reader : IDisposable
    {
        public const int EepromSize = 64;
        public const int ProgramWriteLimit = 16; // data bytes of one bootloader write
        public const int ProgramReadLimit = 61;  // data bytes one bootloader answer carries
        private const int TextSize = 256;        // larger than every text of a reader

        // Readers whose delegates the library may call stay reachable, so a
        // reader dropped without Dispose frees nothing the library calls.
        private static readonly HashSet<Reader> readersWithCallbacks = new HashSet<Reader>();
        [ThreadStatic] private static int callbackDepth;

        private readonly List<Delegate> watchCallbacks = new List<Delegate>();
        private readonly List<Delegate> monitorCallbacks = new List<Delegate>();
        private readonly List<Exception> callbackErrors = new List<Exception>();
        private const int EndWaitMilliseconds = 10000; // how long Dispose waits for a watch ending by itself
        private readonly ManualResetEvent watchEnded = new ManualResetEvent(false);
        private bool connectedHere;
        private bool watchStarted;
        private bool monitorStarted;
        // Watch handlers running now: a thread that a switch-off inside a
        // handler did not wait for may still be in one.
        private int watchCallsRunning;

        public Reader(int deviceId) { DeviceId = deviceId; }

        public int DeviceId { get; private set; }

        /// <summary>A key was put on or taken off; raised on the library's thread.</summary>
        public event EventHandler<KeyEventArgs> KeyChanged;
        /// <summary>The watch ended by itself (the reader went); raised on the library's thread.</summary>
        public event EventHandler WatchEnded;

        public ReaderInfo Info()
        {
            DeviceListEntry entry;
            Library.Check(Loaded.Api.tdUSBGetDevice(DeviceId, out entry), "tdUSBGetDevice");
            return ReaderInfo.From(entry);
        }

        public bool Exists { get { return Loaded.Api.tdUSBDoesDeviceExist(DeviceId) == ErrorCode.Ok; } }

        public void Connect()
        {
            Library.Check(Loaded.Api.tdUSBConnectToDevice(DeviceId), "tdUSBConnectToDevice");
            connectedHere = true;
        }

        public void Disconnect()
        {
            connectedHere = false;
            Library.Check(Loaded.Api.tdUSBDisconnectFromDevice(DeviceId), "tdUSBDisconnectFromDevice");
        }

        public void Dispose()
        {
            if (watchStarted && SwitchOff() == ErrorCode.Ok && !InCallback) watchStarted = false;
            if (monitorStarted) Loaded.Api.tdUSBDisableMonitoring(DeviceId);
            if (connectedHere) {
                connectedHere = false;
                // Under the reader's lock: no transfer is left to call a monitor.
                Loaded.Api.tdUSBDisconnectFromDevice(DeviceId);
            }
            // A watch that could not be switched off ends by itself once its
            // reader is gone or disconnected; its delegates stay until then.
            if (watchStarted && !InCallback && watchEnded.WaitOne(EndWaitMilliseconds)) watchStarted = false;
            if (!InCallback) {
                if (!watchStarted) ReleaseWatchCallbacks();
                monitorStarted = false;
                monitorCallbacks.Clear();
                UpdateKeepAlive();
            }
            ThrowCallbackError();
        }

        public void SetDebugMode(bool on)
        {
            Library.Check(Loaded.Api.tdUSBSetDebugMode(DeviceId, on ? 1 : 0), "tdUSBSetDebugMode");
        }

        // ---- Keys

        public KeyIdentity Key()
        {
            Native.KeyIdentity record;
            Library.Check(Loaded.Api.tdUSBGetKeyID(DeviceId, out record), "tdUSBGetKeyID");
            return KeyIdentity.From(record);
        }

        public int PageSize()
        {
            return Library.Check(Loaded.Api.tdUSBGetKeyPageSize(DeviceId), "tdUSBGetKeyPageSize");
        }

        public int PageCount()
        {
            return Library.Check(Loaded.Api.tdUSBGetNrOfPages(DeviceId), "tdUSBGetNrOfPages");
        }

        private int UsablePageSize(string operation)
        {
            int pageSize = PageSize();
            if (pageSize <= 0) throw Library.ErrorFor(ErrorCode.WrongKeyType, operation);
            return pageSize;
        }

        private byte[] ReadPage(int page, int pageSize, int pageCount)
        {
            if (page < 0 || page >= pageCount) throw Library.ErrorFor(ErrorCode.IllegalPage, "tdUSBReadPageFromKey");
            var buffer = new byte[pageSize];
            Library.Check(Loaded.Api.tdUSBReadPageFromKey(DeviceId, page, buffer, buffer.Length),
                          "tdUSBReadPageFromKey");
            return buffer;
        }

        public byte[] ReadPage(int page)
        {
            int pageSize = UsablePageSize("tdUSBReadPageFromKey");
            return ReadPage(page, pageSize, PageCount());
        }

        /// <summary>The key's whole memory, page after page.</summary>
        public byte[] ReadAll()
        {
            int pageSize = UsablePageSize("tdUSBReadPageFromKey");
            int pageCount = PageCount();
            var memory = new byte[pageSize * pageCount];
            for (int page = 0; page < pageCount; ++page)
                Array.Copy(ReadPage(page, pageSize, pageCount), 0, memory, page * pageSize, pageSize);
            return memory;
        }

        /// <summary>Writes whole pages from the first page on: the length is a multiple of the page size.</summary>
        public void Write(byte[] data)
        {
            const string operation = "tdUSBWritePagesToKey";
            if (data == null) throw new ArgumentNullException("data");
            int pageSize = UsablePageSize(operation);
            if (data.Length % pageSize != 0) throw Library.ErrorFor(ErrorCode.WrongPageSize, operation);
            int pages = data.Length / pageSize;
            if (pages <= 0 || pages > PageCount()) throw Library.ErrorFor(ErrorCode.WrongPageCount, operation);
            Library.Check(Loaded.Api.tdUSBWritePagesToKey(DeviceId, pages, data, data.Length), operation);
        }

        // ---- Event watch and monitor

        private static bool InCallback { get { return callbackDepth > 0; } }

        private int SwitchOff() { return Loaded.Api.tdUSBSetEventmode(DeviceId, 0, 0, null, null); }

        private void Guarded(Action action, bool watch)
        {
            ++callbackDepth;
            if (watch) Interlocked.Increment(ref watchCallsRunning);
            try {
                action();
            } catch (Exception error) {
                // Nothing may unwind into the library: kept for the caller.
                lock (callbackErrors) callbackErrors.Add(error);
            } finally {
                if (watch) Interlocked.Decrement(ref watchCallsRunning);
                --callbackDepth;
            }
        }

        // After a switch-off from outside a handler, which waited for the thread.
        private void ReleaseWatchCallbacks()
        {
            if (!SpinWait.SpinUntil(() => Thread.VolatileRead(ref watchCallsRunning) == 0, EndWaitMilliseconds)) return;
            watchCallbacks.Clear();
            UpdateKeepAlive();
        }

        private void UpdateKeepAlive()
        {
            lock (readersWithCallbacks) {
                if (watchCallbacks.Count > 0 || monitorCallbacks.Count > 0)
                    readersWithCallbacks.Add(this);
                else
                    readersWithCallbacks.Remove(this);
            }
        }

        private void ThrowCallbackError()
        {
            Exception first = null;
            lock (callbackErrors) {
                if (callbackErrors.Count > 0) first = callbackErrors[0];
                callbackErrors.Clear();
            }
            if (first != null) throw new CallbackException(first);
        }

        /// <summary>Switches event mode on with a thread that raises KeyChanged and WatchEnded.</summary>
        public void StartWatch()
        {
            KeyEventCallback onKey = (deviceId, identity) => Guarded(() => {
                var record = (Native.KeyIdentity)Marshal.PtrToStructure(identity, typeof(Native.KeyIdentity));
                EventHandler<KeyEventArgs> handlers = KeyChanged;
                if (handlers != null) handlers(this, new KeyEventArgs(deviceId, KeyIdentity.From(record)));
            }, true);
            EventEndCallback onEnd = deviceId => Guarded(() => {
                try {
                    EventHandler handlers = WatchEnded;
                    if (handlers != null) handlers(this, EventArgs.Empty);
                } finally {
                    watchEnded.Set();
                }
            }, true);
            watchCallbacks.Add(onKey);
            watchCallbacks.Add(onEnd);
            UpdateKeepAlive();
            watchEnded.Reset();
            watchStarted = true;
            Library.Check(Loaded.Api.tdUSBSetEventmode(DeviceId, 1, 1, onKey, onEnd), "tdUSBSetEventmode");
        }

        /// <summary>Switches event mode off; throws a CallbackException when a handler threw.</summary>
        public void StopWatch()
        {
            int result = SwitchOff();
            // Only a switch-off from outside a handler waits for the thread.
            if (result == ErrorCode.Ok && !InCallback) {
                watchStarted = false;
                ReleaseWatchCallbacks();
            }
            Library.Check(result, "tdUSBSetEventmode");
            ThrowCallbackError();
        }

        /// <summary>Calls onReport(report, sent) for every report, inside the transfer; kept until Dispose.</summary>
        public void StartMonitor(Action<byte[], bool> onReport)
        {
            MonitorCallback callback = (report, length, direction) => Guarded(() => {
                var bytes = new byte[Math.Max(length, 0)];
                Marshal.Copy(report, bytes, 0, bytes.Length);
                onReport(bytes, direction == 1);
            }, false);
            monitorCallbacks.Add(callback);
            UpdateKeepAlive();
            monitorStarted = true;
            Library.Check(Loaded.Api.tdUSBEnableMonitoring(DeviceId, callback), "tdUSBEnableMonitoring");
        }

        public void StopMonitor()
        {
            Library.Check(Loaded.Api.tdUSBDisableMonitoring(DeviceId), "tdUSBDisableMonitoring");
            ThrowCallbackError();
        }

        // ---- Reader settings and memory

        public void SetLed(Led color) { Library.Check(Loaded.Api.tdUSBSetLED(DeviceId, (int)color), "tdUSBSetLED"); }

        public void SetConfigMode(bool on)
        {
            Library.Check(Loaded.Api.tdUSBSetSettingmode(DeviceId, on ? 1 : 0), "tdUSBSetSettingmode");
        }

        public void DeactivateTimeout()
        {
            Library.Check(Loaded.Api.tdUSBDeactivateTimeout(DeviceId), "tdUSBDeactivateTimeout");
        }

        private string DeviceText(TextOf get, string operation)
        {
            var text = new byte[TextSize];
            Library.Check(get(DeviceId, text, text.Length), operation);
            return Texts.Decode(text);
        }

        public string FirmwareVersion()
        {
            return DeviceText(Loaded.Api.tdUSBGetFirmwareVersion, "tdUSBGetFirmwareVersion");
        }

        /// <summary>Reads the serial number from the reader's EEPROM.</summary>
        public string ReadSerialNumber()
        {
            return DeviceText(Loaded.Api.tdUSBGetSerialNumber, "tdUSBGetSerialNumber");
        }

        public byte[] ReadEeprom()
        {
            var image = new byte[EepromSize];
            Library.Check(Loaded.Api.tdUSBReadDataFromEEPROM(DeviceId, image, image.Length),
                          "tdUSBReadDataFromEEPROM");
            return image;
        }

        /// <summary>Writes the whole EEPROM, 64 bytes (bytes 32-33 are the serial number).</summary>
        public void WriteEeprom(byte[] image)
        {
            const string operation = "tdUSBWriteDataToEEPROM";
            if (image == null) throw new ArgumentNullException("image");
            if (image.Length != EepromSize) throw Library.ErrorFor(ErrorCode.WrongPageSize, operation);
            Library.Check(Loaded.Api.tdUSBWriteDataToEEPROM(DeviceId, image, image.Length), operation);
        }

        /// <summary>Erases the EEPROM; the password goes to the reader only.</summary>
        public void EraseEeprom(string password)
        {
            if (password == null) throw new ArgumentNullException("password");
            if (password.IndexOf('\0') >= 0) throw new ArgumentException("the password contains a NUL", "password");
            Library.Check(Loaded.Api.tdUSBDeleteEEPROM(DeviceId, password), "tdUSBDeleteEEPROM");
        }

        // ---- Bootloader

        public string BootloaderVersion()
        {
            return DeviceText(Loaded.Api.tdUSBReadBootLoaderVersion, "tdUSBReadBootLoaderVersion");
        }

        public void SetUpdateFlag()
        {
            Library.Check(Loaded.Api.tdUSBSetSoftwareUpdateFlag(DeviceId), "tdUSBSetSoftwareUpdateFlag");
        }

        public void Reset() { Library.Check(Loaded.Api.tdUSBResetTallidor(DeviceId), "tdUSBResetTallidor"); }

        /// <summary>A program memory address as the three bytes the bootloader takes, low byte first.</summary>
        private static byte[] Address(int address)
        {
            if (address < 0 || address >= 1 << 24) throw new ArgumentOutOfRangeException("address", "24 bits");
            return new[] { (byte)address, (byte)(address >> 8), (byte)(address >> 16) };
        }

        public void EraseProgramMemory(int address)
        {
            Library.Check(Loaded.Api.tdUSBDeleteProgramMemory(DeviceId, Address(address)),
                          "tdUSBDeleteProgramMemory");
        }

        /// <summary>Writes up to 16 bytes.</summary>
        public void WriteProgramMemory(int address, byte[] data)
        {
            const string operation = "tdUSBWriteDataToProgramMemory";
            if (data == null) throw new ArgumentNullException("data");
            if (data.Length > ProgramWriteLimit) throw Library.ErrorFor(ErrorCode.WrongDataSize, operation);
            Library.Check(Loaded.Api.tdUSBWriteDataToProgramMemory(DeviceId, Address(address), data, data.Length),
                          operation);
        }

        /// <summary>Reads 1 to 61 bytes.</summary>
        public byte[] ReadProgramMemory(int address, int count)
        {
            const string operation = "tdUSBReadDataFromProgramMemory";
            if (count <= 0 || count > ProgramReadLimit) throw Library.ErrorFor(ErrorCode.BufferTooSmall, operation);
            var buffer = new byte[count];
            Library.Check(Loaded.Api.tdUSBReadDataFromProgramMemory(DeviceId, Address(address), buffer, count),
                          operation);
            return buffer;
        }
    }
}
