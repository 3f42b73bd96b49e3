// Wall figures for the whole-program benchmark (bench/tessel), off unless
// the environment variable TESSEL_WALL_STATS names a file.
//
// When it is set the program waits for SIGUSR1 and then presses the side
// panel's loop button, as an operator would, so the wall plays every online
// camera in the layout it starts with (option.ini's defaultmode). From then
// on every tile counts the latency of each frame it shows (on its own thread,
// as it shows it), and a sampler thread once a second replaces the file with
// one JSON object:
//   "time":    when it was written, seconds of the monotonic clock,
//   "shown":   pictures presented by the tiles so far,
//   "written": frames the camera workers wrote into the tiles' rings so far,
//   "latency": {"ms": count, ...} from the frame's device time stamp to the
//              moment the tile handed its picture to the window,
//   "sampler_cpu": CPU seconds of the sampler itself (not the program's work;
//              the tiles' counting is theirs, a few nanoseconds a frame),
//   "sampler_switches": its context switches so far (likewise),
//   "tile_sizes": [[width, height, tiles], ...] the sizes in device pixels
//              of the tiles that presented a picture since the last write
//              (the size each picture is scaled to for its tile).
#pragma once

#include <string>

namespace tessel {

class TfrmMain;

// Installs the trigger; call once on the UI thread after the window exists.
void StartWallStats(TfrmMain& window, const std::string& file);

}  // namespace tessel
