// The C interface of TallidorUSB: the 41 functions, the two records and the
// three callbacks.
//
// The functions are bound at run time, when the binding first needs them,
// from the file that TallidorUSB.Loader.cs chooses: each public field of
// NativeMethods is the export of its name, so the same declarations serve
// mono, .NET Framework and .NET 6 and later. They are internal: the wrapper
// in TallidorUSB.cs sizes every buffer it hands over, so the library never
// writes past one.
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

    // The shapes of the functions, every one stdcall like the exports.
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int ModuleEntry(IntPtr module, uint reason, IntPtr reserved);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int Query();
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int OnDevice(int deviceId);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int OnDeviceWithValue(int deviceId, int value);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int ThreeValues(int first, int second, int third);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int LibraryText([Out] byte[] buffer, int size);
    /// <summary>Fills a caller's buffer for a device ID (or, for tdUSBGetErrorString, a result code).</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int TextOf(int deviceIdOrCode, [Out] byte[] buffer, int size);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int DataTo(int deviceId, byte[] data, int size);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int EntryList(IntPtr entries, int capacity);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int EntryAt(out DeviceListEntry entry, int index);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int EntryOf(int deviceId, out DeviceListEntry entry);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int MonitorSetting(int deviceId, MonitorCallback callback);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int KeyOf(int deviceId, out KeyIdentity identity);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int PageRead(int deviceId, int page, [Out] byte[] buffer, int size);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int PagesWrite(int deviceId, int pageCount, byte[] data, int size);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int EventModeSetting(int deviceId, int enable, int startThread, KeyEventCallback keyCallback,
                                           EventEndCallback endCallback);
    [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Ansi, BestFitMapping = false)]
    internal delegate int PasswordTo(int deviceId, string password);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int AtAddress(int deviceId, byte[] address);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int WriteAtAddress(int deviceId, byte[] address, byte[] data, int size);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int ReadAtAddress(int deviceId, byte[] address, [Out] byte[] buffer, int count);

#pragma warning disable 649 // every field is bound by its name when the library is loaded
    /// <summary>The 41 functions of the loaded library; each field is named as its export.</summary>
    internal sealed class NativeMethods
    {
        // Library frame
        public ModuleEntry DllMain;
        public ModuleEntry tdUSBDLLMain;
        public LibraryText tdUSBGetLibraryVersion;
        public LibraryText tdUSBGetLibraryPath; // "_tdUSBGetLibraryPath@8" in the 32-bit Windows DLL
        public OnDeviceWithValue tdUSBSetDebugMode;
        public Query tdUSBGetLastError;
        public TextOf tdUSBGetErrorString;

        // Registry and discovery
        public Query tdUSBGetNumberOfDevices;
        public Query tdUSBScanDevices;
        public EntryList tdUSBGetDeviceList;
        public OnDevice tdUSBDoesDeviceExist;
        public EntryAt tdUSBGetDeviceListIndex;
        public EntryOf tdUSBGetDevice;
        public Query tdUSBGetFreeDeviceID;
        public OnDevice tdUSBConnectToDevice;
        public OnDevice tdUSBDisconnectFromDevice;
        public MonitorSetting tdUSBEnableMonitoring;
        public OnDevice tdUSBDisableMonitoring;

        // Key access
        public KeyOf tdUSBGetKeyID;
        public OnDevice tdUSBGetKeyPageSize;
        public OnDevice tdUSBGetNrOfPages;
        public PageRead tdUSBReadPageFromKey;
        public PagesWrite tdUSBWritePagesToKey;
        public EventModeSetting tdUSBSetEventmode;

        // Reader control and reader memory
        public OnDeviceWithValue tdUSBSetLED;
        public OnDeviceWithValue tdUSBSetSettingmode;
        public OnDevice tdUSBDeactivateTimeout;
        public TextOf tdUSBGetFirmwareVersion;
        public TextOf tdUSBGetSerialNumber;
        public TextOf tdUSBReadDataFromEEPROM;
        public DataTo tdUSBWriteDataToEEPROM;
        public PasswordTo tdUSBDeleteEEPROM;

        // Firmware maintenance
        public TextOf tdUSBReadBootLoaderVersion;
        public OnDevice tdUSBSetSoftwareUpdateFlag;
        public OnDevice tdUSBResetTallidor;
        public AtAddress tdUSBDeleteProgramMemory;
        public WriteAtAddress tdUSBWriteDataToProgramMemory;
        public ReadAtAddress tdUSBReadDataFromProgramMemory;
        public OnDevice tdUSBSetSerialisation;   // returns TD_ERR_NOT_IMPLEMENTED
        public OnDevice tdUSBResetSerialisation; // returns TD_ERR_NOT_IMPLEMENTED
        public ThreeValues tdUSBWriteRawData;    // returns TD_ERR_NOT_IMPLEMENTED
    }
#pragma warning restore 649
}
