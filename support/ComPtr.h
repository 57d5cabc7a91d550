// Small RAII holders: a counted interface pointer, task memory, media types
// and a critical-section guard. Every path releases what it obtained.
#pragma once

#include "support/sdk.h"

#include <cstddef>
#include <utility>

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on p.
    explicit ComPtr(T* p) : m_p(p) { if (m_p) m_p->AddRef(); }
    ComPtr(const ComPtr& o) : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    ComPtr(ComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ~ComPtr() { Reset(); }
    ComPtr& operator=(const ComPtr& o) { ComPtr(o).Swap(*this); return *this; }
    ComPtr& operator=(ComPtr&& o) noexcept { ComPtr(std::move(o)).Swap(*this); return *this; }

    // Adopts a reference the caller already owns.
    static ComPtr Adopt(T* p) { ComPtr c; c.m_p = p; return c; }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void Reset() { T* p = m_p; m_p = nullptr; if (p) p->Release(); }
    T* Detach() { T* p = m_p; m_p = nullptr; return p; }
    // Out-parameter slot; releases what was held first.
    T** Put() { Reset(); return &m_p; }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    void Swap(ComPtr& o) noexcept { std::swap(m_p, o.m_p); }

private:
    T* m_p = nullptr;
};

// A block from the COM task allocator, freed with CoTaskMemFree.
template <class T>
class TaskMem {
public:
    TaskMem() = default;
    explicit TaskMem(T* p) : m_p(p) {}
    TaskMem(const TaskMem&) = delete;
    TaskMem& operator=(const TaskMem&) = delete;
    TaskMem(TaskMem&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    TaskMem& operator=(TaskMem&& o) noexcept { if (this != &o) { Reset(); m_p = o.m_p; o.m_p = nullptr; } return *this; }
    ~TaskMem() { Reset(); }
    bool Allocate(size_t cb) { Reset(); m_p = static_cast<T*>(CoTaskMemAlloc(cb)); return m_p != nullptr; }
    T* Get() const { return m_p; }
    T* Detach() { T* p = m_p; m_p = nullptr; return p; }
    void Reset() { if (m_p) CoTaskMemFree(m_p); m_p = nullptr; }
    T** Put() { Reset(); return &m_p; }

private:
    T* m_p = nullptr;
};

// A DMO_MEDIA_TYPE held by value whose contents are freed with MoFreeMediaType.
class MediaTypeValue {
public:
    MediaTypeValue() { ZeroMemory(&m_mt, sizeof(m_mt)); }
    MediaTypeValue(const MediaTypeValue&) = delete;
    MediaTypeValue& operator=(const MediaTypeValue&) = delete;
    ~MediaTypeValue() { Clear(); }
    DMO_MEDIA_TYPE* Get() { return &m_mt; }
    const DMO_MEDIA_TYPE* Get() const { return &m_mt; }
    DMO_MEDIA_TYPE* operator->() { return &m_mt; }
    // Frees the contents; the structure is zero again afterwards.
    void Clear() { MoFreeMediaType(&m_mt); ZeroMemory(&m_mt, sizeof(m_mt)); }

private:
    DMO_MEDIA_TYPE m_mt;
};

// A DMO_MEDIA_TYPE from MoCreateMediaType, deleted with MoDeleteMediaType.
class MediaTypePtr {
public:
    MediaTypePtr() = default;
    MediaTypePtr(const MediaTypePtr&) = delete;
    MediaTypePtr& operator=(const MediaTypePtr&) = delete;
    MediaTypePtr(MediaTypePtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ~MediaTypePtr() { Reset(); }
    DMO_MEDIA_TYPE* Get() const { return m_p; }
    DMO_MEDIA_TYPE** Put() { Reset(); return &m_p; }
    DMO_MEDIA_TYPE* Detach() { DMO_MEDIA_TYPE* p = m_p; m_p = nullptr; return p; }
    void Reset() { if (m_p) MoDeleteMediaType(m_p); m_p = nullptr; }

private:
    DMO_MEDIA_TYPE* m_p = nullptr;
};

// Holds a critical section for the guard's scope.
class CritSecGuard {
public:
    explicit CritSecGuard(CRITICAL_SECTION* pcs) : m_pcs(pcs) { EnterCriticalSection(m_pcs); }
    CritSecGuard(const CritSecGuard&) = delete;
    CritSecGuard& operator=(const CritSecGuard&) = delete;
    ~CritSecGuard() { LeaveCriticalSection(m_pcs); }

private:
    CRITICAL_SECTION* m_pcs;
};
