// The C interface of TallidorUSB as P/Invoke declarations: the 41 functions,
// the two records and the three callbacks.
//
// Every declaration imports the library "TallidorUSB". Which file that is,
// is configuration: a mono dllmap (see Tallidor.Usb.dll.config) or, on .NET,
// a resolver. The declarations are internal: the wrapper in TallidorUSB.cs
// sizes every buffer it hands over, so the library never writes past one.
using System;
using System.Runtime.InteropServices;

namespace Tallidor.Native
{
    /// <summary>How a caller sees a reader: 944 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    internal struct DeviceListEntry
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 50)] public byte[] serialNumber;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] filler1;
        public int connectionState;
        public int reserved;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 100)] public byte[] reservedText;
        public int vendorId;
        public int productId;
        public int versionNumber;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 255)] public byte[] friendlyName;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 255)] public byte[] deviceDescription;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 128)] public ushort[] productString;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] filler2;
        public int deviceId;
    }

    /// <summary>The identity of a key: 36 bytes.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    internal struct KeyIdentity
    {
        public int keyPresent;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 12)] public byte[] status;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 13)] public byte[] id;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public byte[] familyCode;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public byte[] crc;
        public byte reserved;
    }

    /// <summary>Sees every report: direction 1 sent to the reader, 0 received.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate void MonitorCallback(IntPtr report, int length, int direction);

    /// <summary>A key was put on or taken off; the record is valid during the call only.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate void KeyEventCallback(int deviceId, IntPtr identity);

    /// <summary>Watching ended on its own.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate void EventEndCallback(int deviceId);

    internal static class NativeMethods
    {
        public const string Library = "TallidorUSB";
        private const CallingConvention Convention = CallingConvention.StdCall;
        private const CharSet Ansi = CharSet.Ansi;

        // Library frame
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int DllMain(IntPtr module, uint reason, IntPtr reserved);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBDLLMain(IntPtr module, uint reason, IntPtr reserved);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetLibraryVersion([Out] byte[] buffer, int size);
        // The Windows DLL exports the path function under its decorated name.
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "_tdUSBGetLibraryPath@8")]
        private static extern int tdUSBGetLibraryPathDecorated([Out] byte[] buffer, int size);
        [DllImport(Library, CallingConvention = Convention, EntryPoint = "tdUSBGetLibraryPath")]
        private static extern int tdUSBGetLibraryPathPlain([Out] byte[] buffer, int size);
        public static int tdUSBGetLibraryPath(byte[] buffer, int size)
        {
            return Environment.OSVersion.Platform == PlatformID.Win32NT
                ? tdUSBGetLibraryPathDecorated(buffer, size)
                : tdUSBGetLibraryPathPlain(buffer, size);
        }
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBSetDebugMode(int deviceId, int mode);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetLastError();
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetErrorString(int code, [Out] byte[] text, int size);

        // Registry and discovery
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetNumberOfDevices();
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBScanDevices();
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetDeviceList(IntPtr entries, int capacity);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBDoesDeviceExist(int deviceId);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetDeviceListIndex(out DeviceListEntry entry, int index);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetDevice(int deviceId, out DeviceListEntry entry);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetFreeDeviceID();
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBConnectToDevice(int deviceId);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBDisconnectFromDevice(int deviceId);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBEnableMonitoring(int deviceId, MonitorCallback callback);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBDisableMonitoring(int deviceId);

        // Key access
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetKeyID(int deviceId, out KeyIdentity identity);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetKeyPageSize(int deviceId);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetNrOfPages(int deviceId);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBReadPageFromKey(int deviceId, int page, [Out] byte[] buffer, int size);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBWritePagesToKey(int deviceId, int pageCount, byte[] data, int size);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBSetEventmode(int deviceId, int enable, int startThread,
                                                   KeyEventCallback keyCallback, EventEndCallback endCallback);

        // Reader control and reader memory
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBSetLED(int deviceId, int color);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBSetSettingmode(int deviceId, int on);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBDeactivateTimeout(int deviceId);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetFirmwareVersion(int deviceId, [Out] byte[] version, int size);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBGetSerialNumber(int deviceId, [Out] byte[] buffer, int size);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBReadDataFromEEPROM(int deviceId, [Out] byte[] data, int size);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBWriteDataToEEPROM(int deviceId, byte[] data, int size);
        [DllImport(Library, CallingConvention = Convention, CharSet = Ansi, BestFitMapping = false)]
        public static extern int tdUSBDeleteEEPROM(int deviceId, string password);

        // Firmware maintenance
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBReadBootLoaderVersion(int deviceId, [Out] byte[] buffer, int size);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBSetSoftwareUpdateFlag(int deviceId);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBResetTallidor(int deviceId);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBDeleteProgramMemory(int deviceId, byte[] address);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBWriteDataToProgramMemory(int deviceId, byte[] address, byte[] data, int size);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBReadDataFromProgramMemory(int deviceId, byte[] address, [Out] byte[] buffer,
                                                                int count);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBSetSerialisation(int ignored);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBResetSerialisation(int ignored);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tdUSBWriteRawData(int ignored1, int ignored2, int ignored3);
    }
}
