// Virtual readers for tests, through the simulator build of the library
// (TallidorUSBSim). The first use of this module, before any other call of
// the binding, loads the simulator where the binding would load the library
// for readers (TallidorUSB.Loader.cs); both sets of functions then come from
// that one file.
using System;
using System.Runtime.InteropServices;
using System.Text;
using Tallidor.Native;

namespace Tallidor.Simulation
{
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate void OnValue(int value);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate IntPtr ReaderFor(int serialNumber);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate void OnReader(IntPtr reader);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int QueryReader(IntPtr reader);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int ReaderText(IntPtr reader, int index, [Out] byte[] text, int size);
    [UnmanagedFunctionPointer(CallingConvention.StdCall, CharSet = CharSet.Ansi, BestFitMapping = false)]
    internal delegate void KeyPlacing(IntPtr reader, string familyCode, string id, string crc);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    internal delegate int ReaderData(IntPtr reader, [Out] byte[] data, int size);

#pragma warning disable 649 // every field is bound by its name when the simulator is loaded
    /// <summary>The simulator's functions that this module uses; each field is named as its export.</summary>
    internal sealed class SimNativeMethods
    {
        public OnValue tdSimSetTimeDivisor;
        public ReaderFor tdSimPlugReader;
        public OnReader tdSimUnplugReader;
        public OnReader tdSimReleaseReader;
        public QueryReader tdSimReaderCommandCount;
        public ReaderText tdSimReaderCommandText;
        public OnReader tdSimReaderClearLog;
        public KeyPlacing tdSimReaderPlaceKey;
        public OnReader tdSimReaderRemoveKey;
        public ReaderData tdSimReaderGetKeyMemory;
        public QueryReader tdSimReaderEventMode;
    }
#pragma warning restore 649

    /// <summary>A virtual reader on the simulator's bus; Dispose unplugs and frees it.</summary>
    public sealed class VirtualReader : IDisposable
    {
        private IntPtr handle;

        public VirtualReader(int serialNumber)
        {
            if (serialNumber < 0 || serialNumber > 0xFFFF)
                throw new ArgumentOutOfRangeException("serialNumber", "0 to 65535");
            handle = Loaded.Sim.tdSimPlugReader(serialNumber);
            if (handle == IntPtr.Zero) throw new InvalidOperationException("the simulator could not plug a reader");
        }

        /// <summary>Every wait and sleep of the library lasts 1/divisor of its time.</summary>
        public static void SetTimeDivisor(int divisor) { Loaded.Sim.tdSimSetTimeDivisor(divisor); }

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
            Loaded.Sim.tdSimReaderPlaceKey(Live, familyCode, id, crc);
        }

        public void RemoveKey() { Loaded.Sim.tdSimReaderRemoveKey(Live); }
        public void Unplug() { Loaded.Sim.tdSimUnplugReader(Live); }
        public bool EventMode { get { return Loaded.Sim.tdSimReaderEventMode(Live) == 1; } }
        public void ClearLog() { Loaded.Sim.tdSimReaderClearLog(Live); }

        public byte[] KeyMemory()
        {
            var memory = new byte[Loaded.Sim.tdSimReaderGetKeyMemory(Live, null, 0)];
            Loaded.Sim.tdSimReaderGetKeyMemory(Live, memory, memory.Length);
            return memory;
        }

        /// <summary>Every text command the reader received, in order.</summary>
        public string[] Commands()
        {
            var commands = new string[Loaded.Sim.tdSimReaderCommandCount(Live)];
            for (int i = 0; i < commands.Length; ++i) {
                var text = new byte[Math.Max(Loaded.Sim.tdSimReaderCommandText(Live, i, null, 0), 0) + 1];
                Loaded.Sim.tdSimReaderCommandText(Live, i, text, text.Length);
                commands[i] = Encoding.ASCII.GetString(text, 0, text.Length - 1);
            }
            return commands;
        }

        public void Dispose()
        {
            if (handle != IntPtr.Zero) Loaded.Sim.tdSimReleaseReader(handle);
            handle = IntPtr.Zero;
        }
    }
}
