// A private interface between containers, of this module instance or of any
// other: whether a container is or holds a given object at any depth, and
// how many levels of containers nest in it and above it. Answering it takes
// no container lock, so it can be asked while other threads hold any of them.
#pragma once

#include "support/sdk.h"

// Levels of containers, the outermost counted, that a saved chain may nest
// and that an edit may build.
constexpr DWORD kMaxContainerNesting = 16;

// {DF15877B-648A-4F22-8216-1128E1F412C3}
inline constexpr IID IID_IQvxChainProbe = {0xDF15877B, 0x648A, 0x4F22, {0x82, 0x16, 0x11, 0x28, 0xE1, 0xF4, 0x12, 0xC3}};

struct IQvxChainProbe : public IUnknown {
    // S_OK when pTarget (an identity unknown) is hosted by this container at
    // any depth, S_FALSE when not. *pcLevels receives the container levels
    // from this one down (1 when it holds no container). cLevelsLeft bounds
    // the walk: a container asked with 0 answers kMaxContainerNesting + 1.
    virtual HRESULT STDMETHODCALLTYPE ProbeNesting(IUnknown* pTarget, DWORD cLevelsLeft, DWORD* pcLevels) = 0;
    // The container pHolder hosts this one from now on, or no longer does.
    // It counts no reference: it is named here only while it hosts this one.
    virtual HRESULT STDMETHODCALLTYPE AddHolder(IQvxChainProbe* pHolder) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveHolder(IQvxChainProbe* pHolder) = 0;
    // The container levels from the outermost holder down to this one (1 when
    // nothing holds it), bounded by cLevelsLeft as above.
    virtual HRESULT STDMETHODCALLTYPE ProbeHolders(DWORD cLevelsLeft, DWORD* pcLevels) = 0;
};
