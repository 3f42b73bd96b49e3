// A library that only the next version of the client needs.
__attribute__((visibility("default"))) int TesselNextProbe() { return 2; }
