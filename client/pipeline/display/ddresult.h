// Result codes of the display layer: 0 for success, COM-style failure codes
// otherwise. The values are the customary ones so that traces read the same
// as on the platform the client came from.
#pragma once

#include <cstdint>

typedef std::int32_t HRESULT;

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005u)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003u)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057u)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#endif

// Surface results.
#define DDERR_INVALIDRECT ((HRESULT)0x88760096u)      // an empty or inverted rectangle
#define DDERR_SURFACEBUSY ((HRESULT)0x887601AEu)      // the surface is locked
#define DDERR_SURFACELOST ((HRESULT)0x887601C2u)      // the surface memory was lost
#define DDERR_WASSTILLDRAWING ((HRESULT)0x8876021Cu)  // the previous blit is still running
#define DDERR_NOTLOCKED ((HRESULT)0x88760248u)        // unlock of a surface that is not locked
#define DDERR_INVALIDPARAMS E_INVALIDARG
