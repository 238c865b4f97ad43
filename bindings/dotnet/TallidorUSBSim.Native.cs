// Virtual readers for tests, through the simulator build of the library
// (TallidorUSBSim). Its file is mapped to the name "TallidorUSB" like the
// real library's, so one dllmap entry serves both sets of declarations.
using System;
using System.Runtime.InteropServices;
using System.Text;
using Tallidor.Native;

namespace Tallidor.Simulation
{
    internal static class SimNativeMethods
    {
        private const CallingConvention Convention = CallingConvention.StdCall;

        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern void tdSimSetTimeDivisor(int divisor);
        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern IntPtr tdSimPlugReader(int serialNumber);
        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern void tdSimUnplugReader(IntPtr reader);
        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern void tdSimReleaseReader(IntPtr reader);
        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern int tdSimReaderCommandCount(IntPtr reader);
        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern int tdSimReaderCommandText(IntPtr reader, int index, [Out] byte[] text, int size);
        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern void tdSimReaderClearLog(IntPtr reader);
        [DllImport(NativeMethods.Library, CallingConvention = Convention, CharSet = CharSet.Ansi)]
        public static extern void tdSimReaderPlaceKey(IntPtr reader, string familyCode, string id, string crc);
        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern void tdSimReaderRemoveKey(IntPtr reader);
        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern int tdSimReaderGetKeyMemory(IntPtr reader, [Out] byte[] data, int size);
        [DllImport(NativeMethods.Library, CallingConvention = Convention)]
        public static extern int tdSimReaderEventMode(IntPtr reader);
    }

    /// <summary>A virtual reader on the simulator's bus; Dispose unplugs and frees it.</summary>
    public sealed class VirtualReader : IDisposable
    {
        private IntPtr handle;

        public VirtualReader(int serialNumber)
        {
            if (serialNumber < 0 || serialNumber > 0xFFFF)
                throw new ArgumentOutOfRangeException("serialNumber", "0 to 65535");
            handle = SimNativeMethods.tdSimPlugReader(serialNumber);
            if (handle == IntPtr.Zero) throw new InvalidOperationException("the simulator could not plug a reader");
        }

        /// <summary>Every wait and sleep of the library lasts 1/divisor of its time.</summary>
        public static void SetTimeDivisor(int divisor) { SimNativeMethods.tdSimSetTimeDivisor(divisor); }

        private IntPtr Live
        {
            get {
                if (handle == IntPtr.Zero) throw new ObjectDisposedException("VirtualReader");
                return handle;
            }
        }

        /// <summary>Puts a key on: "23" has 16 x 32 bytes, "14" 1 x 32, "37" 511 x 64, others none.</summary>
        public void PlaceKey(string familyCode, string id, string crc)
        {
            SimNativeMethods.tdSimReaderPlaceKey(Live, familyCode, id, crc);
        }

        public void RemoveKey() { SimNativeMethods.tdSimReaderRemoveKey(Live); }
        public void Unplug() { SimNativeMethods.tdSimUnplugReader(Live); }
        public bool EventMode { get { return SimNativeMethods.tdSimReaderEventMode(Live) == 1; } }
        public void ClearLog() { SimNativeMethods.tdSimReaderClearLog(Live); }

        public byte[] KeyMemory()
        {
            var memory = new byte[SimNativeMethods.tdSimReaderGetKeyMemory(Live, null, 0)];
            SimNativeMethods.tdSimReaderGetKeyMemory(Live, memory, memory.Length);
            return memory;
        }

        /// <summary>Every text command the reader received, in order.</summary>
        public string[] Commands()
        {
            var commands = new string[SimNativeMethods.tdSimReaderCommandCount(Live)];
            for (int i = 0; i < commands.Length; ++i) {
                var text = new byte[Math.Max(SimNativeMethods.tdSimReaderCommandText(Live, i, null, 0), 0) + 1];
                SimNativeMethods.tdSimReaderCommandText(Live, i, text, text.Length);
                commands[i] = Encoding.ASCII.GetString(text, 0, text.Length - 1);
            }
            return commands;
        }

        public void Dispose()
        {
            if (handle != IntPtr.Zero) SimNativeMethods.tdSimReleaseReader(handle);
            handle = IntPtr.Zero;
        }
    }
}
