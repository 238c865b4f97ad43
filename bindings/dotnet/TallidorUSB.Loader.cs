// Which library file the binding loads, and loading it.
//
// TALLIDOR_USB_LIBRARY (or its old name TALLIDORUSB_LIBRARY) names the file.
// Without it the file is looked for beside the program (on Windows first in
// the NuGet package's folder for the process's bitness, runtimes/win-x64/native
// or runtimes/win-x86/native), then through the system's search: by the
// SONAME on Linux (libTallidorUSB.so.2, or libTallidorUSBSim.so.2 when the
// simulator module is used first), the DLL search path on Windows
// (TallidorUSB.dll, TallidorUSBSim.dll); on .NET 6 and later that search also
// covers the native files of a NuGet package (runtimes/<rid>/native). A
// Windows DLL of the other bitness cannot be loaded: one that is chosen is
// refused before loading, with a message that says which bitness is needed.
// The variable's value comes from outside: it is
// bounded and checked, and every text shown from it is made safe for a
// terminal first. A value that cannot name a file (too long, a control
// character, not text) is ignored with one line on standard error, as tdusb
// ignores it, and the file is searched for as without it; a value that
// names a missing file or a folder is an error.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using Tallidor.Simulation;

namespace Tallidor
{
    /// <summary>Which build of the library a program needs: the one for readers, or the simulator.</summary>
    public enum LibraryKind { Readers, Simulator }

    /// <summary>The library could not be loaded, or the file loaded is not the build asked for. The message
    /// says what was looked for and where, and how to name the file.</summary>
    public class LibraryLoadException : Exception
    {
        public LibraryLoadException(string message) : base(message) {}
    }
}

namespace Tallidor.Native
{
    internal static class LibraryChoice
    {
        public const string Variable = "TALLIDOR_USB_LIBRARY";
        public const string OldVariable = "TALLIDORUSB_LIBRARY"; // honoured when Variable is not set
        public static readonly bool Windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        // The longest path the system takes (MAX_PATH or PATH_MAX without the terminator), the bound tdusb
        // sets on the same variable.
        public static readonly int MaxValueLength = Windows ? 259 : 4095;

        /// <summary>The process's bitness, which a DLL must match.</summary>
        public static readonly int ProcessBits = IntPtr.Size * 8;

        /// <summary>The name of the library file: its SONAME on Linux, the DLL on Windows.</summary>
        public static string FileName(LibraryKind kind) { return FileName(kind, Windows); }

        public static string FileName(LibraryKind kind, bool windows)
        {
            bool simulator = kind == LibraryKind.Simulator;
            if (windows) return simulator ? "TallidorUSBSim.dll" : "TallidorUSB.dll";
            return simulator ? "libTallidorUSBSim.so.2" : "libTallidorUSB.so.2";
        }

        /// <summary>The NuGet package's folder of the Windows DLLs of a bitness, as a build copies it beside
        /// the program.</summary>
        public static string NativeFolder(int bits)
        {
            return Path.Combine("runtimes", bits == 64 ? "win-x64" : "win-x86", "native");
        }

        /// <summary>Where beside the program the file is looked for, in order: on Windows the package's
        /// folder of the bitness before the program's folder itself.</summary>
        public static string[] ProgramFiles(LibraryKind kind, string folder, bool windows, int bits)
        {
            string beside = Path.Combine(folder, FileName(kind, windows));
            if (!windows) return new[] { beside };
            return new[] { Path.Combine(folder, NativeFolder(bits), FileName(kind, windows)), beside };
        }

        /// <summary>The file to load and whether it is a name for the system's search rather than a path:
        /// the one the environment names, else the first of ProgramFiles that is there, else the file's
        /// name. A file there that does not load is the one meant; its own error says more than a search
        /// elsewhere.</summary>
        public static string Choose(LibraryKind kind, Func<string, string> environment, string folder, bool windows,
                                    int bits, out bool searched)
        {
            searched = false;
            string named = NamedFile(environment);
            if (named != null) return named;
            foreach (string place in ProgramFiles(kind, folder, windows, bits)) {
                if (File.Exists(place)) return place;
            }
            searched = true;
            return FileName(kind, windows);
        }

        /// <summary>The bitness a Windows DLL is built for, from the machine in its PE header; 0 when the
        /// file does not tell.</summary>
        public static int DllBits(string path)
        {
            var header = new byte[64];
            var signature = new byte[6];
            try {
                using (var file = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.Read)) {
                    if (ReadFully(file, header) < header.Length || header[0] != 'M' || header[1] != 'Z') return 0;
                    file.Position = BitConverter.ToUInt32(header, 60);
                    if (ReadFully(file, signature) < signature.Length) return 0;
                }
            } catch (IOException) {
                return 0;
            } catch (UnauthorizedAccessException) {
                return 0;
            }
            if (signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 || signature[3] != 0) return 0;
            switch (signature[4] | signature[5] << 8) {
                case 0x014C: return 32;                // x86
                case 0x8664: case 0xAA64: return 64;   // x64, ARM64
                default: return 0;
            }
        }

        private static int ReadFully(Stream stream, byte[] buffer)
        {
            int total = 0;
            for (int got; total < buffer.Length && (got = stream.Read(buffer, total, buffer.Length - total)) > 0;)
                total += got;
            return total;
        }

        /// <summary>What a process of the bitness needs, for the messages of a DLL that is missing or does
        /// not fit.</summary>
        public static string NeededDll(int bits)
        {
            return "this " + bits + "-bit process needs the " + bits + "-bit DLL (" + NativeFolder(bits) +
                   " in the NuGet package, the SDK's bin\\" + (bits == 64 ? "x64" : "x86") + ")";
        }

        /// <summary>Why the file cannot be loaded by a process of the bitness, or null when its header does
        /// not forbid it.</summary>
        public static string BitnessProblem(string path, bool windows, int bits)
        {
            int builtFor = windows ? DllBits(path) : 0;
            if (builtFor == 0 || builtFor == bits) return null;
            return Printable(path) + " is a " + builtFor + "-bit DLL; " + NeededDll(bits);
        }

        /// <summary>The text with every character that a terminal would act on or hide escaped.</summary>
        public static string Printable(string text)
        {
            var result = new StringBuilder(text.Length);
            foreach (char c in text) {
                switch (char.GetUnicodeCategory(c)) {
                    case UnicodeCategory.Control: case UnicodeCategory.Format: case UnicodeCategory.Surrogate:
                    case UnicodeCategory.LineSeparator: case UnicodeCategory.ParagraphSeparator:
                    case UnicodeCategory.PrivateUse: case UnicodeCategory.OtherNotAssigned:
                        result.Append("\\u").Append(((int)c).ToString("x4"));
                        break;
                    default:
                        result.Append(c);
                        break;
                }
            }
            return result.ToString();
        }

        private static bool IsControl(char c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

        /// <summary>The full path the environment names, or null. A value that cannot name a file is passed
        /// over, said so on standard error; one that names no library file throws.</summary>
        public static string NamedFile(Func<string, string> environment)
        {
            foreach (string variable in new[] { Variable, OldVariable }) {
                string value = null;
                string problem;
                try {
                    value = environment(variable);
                    problem = string.IsNullOrEmpty(value) ? null : ValueProblem(value);
                } catch (SystemException) { // mono refuses a value that is not text in the system's encoding
                    problem = "it is not valid text in the system's encoding";
                }
                if (problem != null) {
                    Console.Error.WriteLine("Tallidor.Usb: " + variable + " is ignored: " + problem +
                                            "; the library is searched for as without it");
                } else if (!string.IsNullOrEmpty(value)) {
                    return ExistingFile(variable, value);
                }
            }
            return null;
        }

        /// <summary>What keeps the value from naming a file, or null when nothing does.</summary>
        private static string ValueProblem(string value)
        {
            if (value.Length > MaxValueLength) return "it is longer than " + MaxValueLength + " characters";
            foreach (char c in value) {
                if (IsControl(c)) return "it holds control characters";
            }
            return null;
        }

        private static string ExistingFile(string variable, string value)
        {
            string path;
            try {
                path = Path.GetFullPath(value); // a bare name is a file in the current folder, never a search
            } catch (Exception error) {
                if (error is ArgumentException || error is NotSupportedException || error is PathTooLongException)
                    throw new LibraryLoadException(variable + " is not a path: " + Printable(value));
                throw;
            }
            if (Directory.Exists(path))
                throw new LibraryLoadException(variable + " names " + Printable(value) +
                                               ", which is a folder, not a library file");
            if (!File.Exists(path))
                throw new LibraryLoadException(variable + " names " + Printable(value) + ", which does not exist");
            return path;
        }
    }

    /// <summary>Opening a module and finding its exports, as the runtime allows.</summary>
    internal static class Modules
    {
#if NET6_0_OR_GREATER
        public static IntPtr OpenFile(string path, out string error)
        {
            error = null;
            try {
                return NativeLibrary.Load(path);
            } catch (Exception failure) {
                if (!(failure is DllNotFoundException || failure is BadImageFormatException)) throw;
                error = failure.Message;
                return IntPtr.Zero;
            }
        }

        /// <summary>The runtime's own search, as for a DllImport of this assembly.</summary>
        public static IntPtr OpenBySearch(string name, out string error)
        {
            IntPtr module;
            error = NativeLibrary.TryLoad(name, typeof(Modules).Assembly, null, out module)
                        ? null
                        : name + " was not found by the runtime's search";
            return module;
        }

        public static IntPtr Find(IntPtr module, string name)
        {
            IntPtr address;
            return NativeLibrary.TryGetExport(module, name, out address) ? address : IntPtr.Zero;
        }
#else
        private const int LoadNow = 2; // RTLD_NOW: a file with unresolved symbols fails here, not later

        [DllImport("kernel32", EntryPoint = "LoadLibraryW", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr LoadLibrary(string file);
        [DllImport("kernel32", EntryPoint = "GetProcAddress", CharSet = CharSet.Ansi, BestFitMapping = false)]
        private static extern IntPtr GetProcAddress(IntPtr module, string name);
        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        private static extern IntPtr DlOpen(string file, int flags);
        [DllImport("libdl.so.2", EntryPoint = "dlsym")]
        private static extern IntPtr DlSym(IntPtr module, string name);
        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        private static extern IntPtr DlError();

        public static IntPtr OpenFile(string path, out string error)
        {
            error = null;
            if (LibraryChoice.Windows) {
                IntPtr module = LoadLibrary(path);
                if (module == IntPtr.Zero)
                    error = new System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error()).Message;
                return module;
            }
            IntPtr handle = DlOpen(path, LoadNow);
            if (handle == IntPtr.Zero) error = Marshal.PtrToStringAnsi(DlError()) ?? "unknown error";
            return handle;
        }

        /// <summary>The system's search: the DLL search path on Windows, the dynamic linker's elsewhere.</summary>
        public static IntPtr OpenBySearch(string name, out string error) { return OpenFile(name, out error); }

        public static IntPtr Find(IntPtr module, string name)
        {
            return LibraryChoice.Windows ? GetProcAddress(module, name) : DlSym(module, name);
        }
#endif
    }

    /// <summary>The loaded library and its functions. The first use loads it; the library stays loaded
    /// for the life of the process.</summary>
    internal static class Loaded
    {
        // Other names an export may have: the 32-bit Windows DLL keeps the path function's decorated name.
        private static readonly Dictionary<string, string> otherNames = new Dictionary<string, string> {
            { "tdUSBGetLibraryPath", "_tdUSBGetLibraryPath@8" }
        };
        private static readonly object gate = new object();
        private static IntPtr module;
        private static string source;
        private static volatile NativeMethods api;
        private static volatile SimNativeMethods sim;

        /// <summary>The 41 functions; loads the library for readers if nothing is loaded yet.</summary>
        public static NativeMethods Api
        {
            get {
                NativeMethods loaded = api;
                if (loaded != null) return loaded;
                lock (gate) {
                    if (api == null) Load(LibraryKind.Readers);
                    return api;
                }
            }
        }

        /// <summary>The simulator's functions; loads the simulator if nothing is loaded yet.</summary>
        public static SimNativeMethods Sim
        {
            get {
                SimNativeMethods loaded = sim;
                if (loaded != null) return loaded;
                lock (gate) {
                    if (api == null) Load(LibraryKind.Simulator);
                    if (sim == null) {
                        var functions = new SimNativeMethods();
                        string missing = Bind(functions);
                        if (missing != null)
                            throw new LibraryLoadException(
                                LibraryChoice.Printable(source) + " is not the simulator build of TallidorUSB: it has no " +
                                missing + "; set " + LibraryChoice.Variable + " to the simulator library (" +
                                LibraryChoice.FileName(LibraryKind.Simulator) + ")");
                        sim = functions;
                    }
                    return sim;
                }
            }
        }

        /// <summary>Where the loaded library came from: a path, or the name the system's search found.</summary>
        public static string Source
        {
            get {
                lock (gate) {
                    if (api == null) Load(LibraryKind.Readers);
                    return source;
                }
            }
        }

        private static IntPtr Open(string path)
        {
            string problem = LibraryChoice.BitnessProblem(path, LibraryChoice.Windows, LibraryChoice.ProcessBits);
            if (problem != null) throw new LibraryLoadException(problem);
            string error;
            IntPtr opened = Modules.OpenFile(path, out error);
            if (opened == IntPtr.Zero)
                throw new LibraryLoadException("cannot load the library " + LibraryChoice.Printable(path) + ": " +
                                               LibraryChoice.Printable(error));
            return opened;
        }

        private static void Load(LibraryKind kind)
        {
            string folder = AppDomain.CurrentDomain.BaseDirectory;
            int bits = LibraryChoice.ProcessBits;
            bool searched;
            string from = LibraryChoice.Choose(kind, Environment.GetEnvironmentVariable, folder, LibraryChoice.Windows,
                                               bits, out searched);
            IntPtr opened;
            if (!searched) {
                opened = Open(from);
            } else {
                string error;
                opened = Modules.OpenBySearch(from, out error);
                if (opened == IntPtr.Zero)
                    throw new LibraryLoadException(
                        "cannot find the TallidorUSB " + (kind == LibraryKind.Simulator ? "simulator library " : "library ") +
                        from + ": it is not beside the program (" + LibraryChoice.Printable(folder) + ")" +
                        (LibraryChoice.Windows ? ", nor in its " + LibraryChoice.NativeFolder(bits) + " folder" : "") +
                        ", and the system's library search failed (" + LibraryChoice.Printable(error) + "); set " +
                        LibraryChoice.Variable + " to its file" +
                        (LibraryChoice.Windows ? "; " + LibraryChoice.NeededDll(bits) : ""));
            }
            module = opened;
            source = from;
            var functions = new NativeMethods();
            string missingFunction = Bind(functions);
            if (missingFunction != null)
                throw new LibraryLoadException(LibraryChoice.Printable(from) +
                                               " is not a TallidorUSB library: it has no " + missingFunction);
            api = functions;
        }

        /// <summary>Binds each public delegate field to the export of its name; gives the first name that the
        /// library lacks, or null.</summary>
        private static string Bind(object functions)
        {
            foreach (FieldInfo field in functions.GetType().GetFields(BindingFlags.Public | BindingFlags.Instance)) {
                IntPtr address = Modules.Find(module, field.Name);
                string other;
                if (address == IntPtr.Zero && otherNames.TryGetValue(field.Name, out other))
                    address = Modules.Find(module, other);
                if (address == IntPtr.Zero) return field.Name;
                field.SetValue(functions, Marshal.GetDelegateForFunctionPointer(address, field.FieldType));
            }
            return null;
        }
    }
}
