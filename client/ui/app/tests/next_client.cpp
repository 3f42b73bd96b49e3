// Makes the next version of the client need the probe library: without it
// the loader refuses to start the program.
int TesselNextProbe();

namespace {
[[maybe_unused]] const int probe = TesselNextProbe();
}  // namespace
