// A module for the loader's tests: one exported function with a known
// answer.
extern "C" __declspec(dllexport) int probeAnswer() { return 42; }
