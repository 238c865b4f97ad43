// The assembly's identity, for the mcs build and the SDK-style project alike
// (the project does not generate these attributes).
using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Tallidor.Usb")]
[assembly: AssemblyDescription("TallidorUSB for .NET: Tallidor USB key readers through the TallidorUSB library")]
[assembly: AssemblyCompany("The TallidorUSB authors")]
[assembly: AssemblyProduct("TallidorUSB")]
[assembly: AssemblyCopyright("Copyright (c) 2026 The TallidorUSB authors, MIT License")]
[assembly: AssemblyVersion("2.3.7.0")]
[assembly: AssemblyFileVersion("2.3.7.0")]
[assembly: AssemblyInformationalVersion("2.3.7")]
// The tests check the records' layout against the internal declarations.
[assembly: InternalsVisibleTo("TallidorUSBTests")]
