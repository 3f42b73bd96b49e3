/*
 * Works out tile and wall positions and picks a tile for a camera, touching no widget and keeping
 * nothing between calls.
 */
#include "wallgeometry.h"

#include <algorithm>

namespace tessel {

TileGeometry TileGeometryFor(int index, int mode, int width, int height) {
  TileGeometry g;
  if (mode < 1 || index < 0 || index >= mode * mode) return g;
  // Takes off the mode + 1 pixels of margin and gaps. With mode 3 and width 102, W is 98 and w is
  // 32: columns start at 1, 34 and 67, and the last is 34 wide.
  const int W = width - mode - 1;
  const int H = height - mode - 1;
  const int w = W / mode;
  const int h = H / mode;
  const int c = index % mode;
  const int r = index / mode;
  g.visible = true;
  g.left = c * (w + 1) + 1;
  g.top = r * (h + 1) + 1;
  g.width = w + (c == mode - 1 ? W % mode : 0);
  g.height = h + (r == mode - 1 ? H % mode : 0);
  return g;
}

WallGeometry WallGeometryFor(double leftPanelWidth, double splitterWidth, double bannerHeight, double toolbarHeight,
                             int clientWidth, int clientHeight) {
  WallGeometry g;
  // The sum is truncated, not its parts: 200.6 + 4.6 gives 205.
  g.left = static_cast<int>(leftPanelWidth + splitterWidth);
  g.top = static_cast<int>(bannerHeight);
  g.width = clientWidth - g.left;
  g.height = clientHeight - static_cast<int>(bannerHeight) - static_cast<int>(toolbarHeight);
  return g;
}

int CanUseIndex(int selected, int mode, const std::function<bool(int)>& isFree) {
  const int shown = mode < 1 ? 0 : std::min(mode * mode, kTileCount);
  if (selected >= 0 && selected < shown && isFree(selected)) return selected;
  for (int i = 0; i < shown; ++i) {
    if (isFree(i)) return i;
  }
  return -1;
}

}  // namespace tessel
