// A DLL of our own, which no Windows ships: a program importing it must fail the import check.
extern "C" __declspec(dllexport) int BrimImportProbe() { return 7; }
