// Interface declaration macros.
#pragma once

#include "windef.h"
#include "winerror.h"

// Shorthand for COM declarations: the STDMETHOD forms declare virtual methods, PURE makes them
// abstract, and the STDMETHODIMP forms head their definitions.
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) EXTERN_C type STDAPICALLTYPE
#define STDAPIV EXTERN_C HRESULT STDAPIVCALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
// Takes the return type first, for methods such as AddRef that return no HRESULT.
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define PURE = 0
#define THIS_
#define THIS void
#define DECLARE_INTERFACE(iface) interface DECLSPEC_NOVTABLE iface
#define DECLARE_INTERFACE_(iface, base) interface DECLSPEC_NOVTABLE iface : public base
#define BEGIN_INTERFACE
#define END_INTERFACE
#define STDAPIVCALLTYPE
