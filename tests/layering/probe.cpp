// Compiled with one subsystem's view of the source tree: builds only when
// PROBE_HEADER is a header that subsystem may include.
#include PROBE_HEADER

int main() { return 0; }
