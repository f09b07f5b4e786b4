// Imports BrimImportProbe from the probe DLL beside it.
extern "C" __declspec(dllimport) int BrimImportProbe();

int main() { return BrimImportProbe() == 7 ? 0 : 1; }
