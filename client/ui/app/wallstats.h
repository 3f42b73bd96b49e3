// Wall figures for the whole-program benchmark (bench/tessel), off unless
// the environment variable TESSEL_WALL_STATS names a file.
//
// When it is set a sampler thread once a second replaces the file with one
// JSON object, from the start on; and the program waits for SIGUSR1 and then
// presses the side panel's loop button, as an operator would, so the wall
// plays every online camera in the layout it starts with (option.ini's
// defaultmode). Every tile counts the latency of each frame it shows (on
// its own thread, as it shows it). The object:
//   "time":    when it was written, seconds of the monotonic clock,
//   "cpu", "switches": the whole process's CPU seconds and context switches
//              so far, threads that have ended included (getrusage),
//   "shown":   pictures presented by the tiles so far,
//   "written": frames the camera workers wrote into the tiles' rings so far,
//   "latency": {"ms": count, ...} from the frame's device time stamp to the
//              moment the tile handed its picture to the window,
//   "sampler_cpu": CPU seconds of the sampler itself (not the program's work;
//              the tiles' counting is theirs, a few nanoseconds a frame),
//   "sampler_switches": its context switches so far (likewise),
//   "tile_sizes": [[width, height, tiles], ...] the sizes in device pixels
//              of the tiles that presented a picture since the last write
//              (the size each picture is scaled to for its tile),
//   "ring_untouched": bytes of the rings of tiles that were written to that
//              no frame has reached yet: memory the program takes on over
//              the rings' first lap (minutes at a sub stream's rate),
//   "first_picture", "all_pictures": seconds from the loop button's press
//              to the first picture shown on any tile, and to the first
//              picture of the last tile to show one (absent before).
#pragma once

#include <string>

namespace tessel {

class TfrmMain;

// Installs the trigger; call once on the UI thread after the window exists.
void StartWallStats(TfrmMain& window, const std::string& file);

}  // namespace tessel
