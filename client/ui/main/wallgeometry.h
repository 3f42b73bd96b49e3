// wallgeometry.h - the arithmetic of the wall: where each tile of an N x N
// layout sits, where the wall sits beside the side panel, and which tile a
// newly placed camera goes to.
#pragma once

#include <functional>

namespace tessel {

// Tiles the wall holds (8 x 8).
inline constexpr int kTileCount = 64;

struct TileGeometry {
  bool visible = false;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// Tile index of an N x N layout over a container of width x height: tiles
// are separated by 1-pixel gaps inside a 1-pixel margin, and the last column
// and row take up the remainder of the division. Tiles from N x N on are
// hidden. N must be at least 1.
TileGeometry TileGeometryFor(int index, int mode, int width, int height);

struct WallGeometry {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The wall between the side panel's banner and tool bar, right of its left
// panel and splitter (sizes as the side panel reports them, truncated).
WallGeometry WallGeometryFor(double leftPanelWidth, double splitterWidth, double bannerHeight, double toolbarHeight,
                             int clientWidth, int clientHeight);

// The tile for a new camera: the selected tile when it is free and shown in
// the current layout, else the first free tile among the shown ones, else -1.
int CanUseIndex(int selected, int mode, const std::function<bool(int)>& isFree);

}  // namespace tessel
