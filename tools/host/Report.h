// Messages, error texts and small text helpers shared by the host's commands.
#pragma once

#include "support/sdk.h"

#include <string>
#include <vector>

namespace host {

// How much the host says: errors always, warnings unless quiet, the summary
// unless quiet, details when verbose.
enum class Verbosity { Quiet, Normal, Verbose };
void SetVerbosity(Verbosity v);
Verbosity GetVerbosity();

// "qvxhost: <text>" on standard error; returns the exit status 1.
int Fail(const std::string& text);
// "qvxhost: warning: <text>" on standard error unless quiet.
void Warn(const std::string& text);
// A usage error: one line and a hint to --help, exit status 2.
int UsageError(const std::string& text);

std::string HrText(HRESULT hr);
// An error code with a word on the usual causes.
std::string HrWhy(HRESULT hr);
std::string GuidText(REFGUID guid);
// A GUID in braces; false for anything else.
bool ParseGuid(const std::string& s, GUID* pGuid);
// UTF-16 to UTF-8.
std::string Narrow(const WCHAR* s);
// UTF-8 to UTF-16, zero-terminated; false for ill-formed UTF-8.
bool Widen(const std::string& s, std::vector<WCHAR>* pOut);
// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i);
// A JSON string literal.
std::string JsonText(const std::string& s);
// A number as the shortest text that reads back the same.
std::string NumberText(double v);
bool EqualsNoCase(const std::string& a, const std::string& b);

// The registry in use, for messages: " (registry: FILE)" or the per-user one.
std::string RegistryInUse();
// The module file of the container or of the samples, with the build's
// path when the host runs from the build tree; for "run qvxregsvr ..." hints.
extern const char kContainerModuleFile[];
extern const char kSampleModuleFile[];
std::string ModuleHint(const char* file);

// Tells why a class could not be created through the registry; what names
// it, file is the module that provides it (null: registeredModule, the
// path the registry gives, when known). Returns the exit status.
int CreationFailure(const std::string& what, const char* file, HRESULT hr,
                    const std::string& registeredModule = std::string());
// The system loader's reason why the module at path does not load; empty
// when it loads.
std::string LoaderText(const std::string& path);
// The failures that mean a class could not be created, as opposed to a DMO
// that was created and then refused by the chain.
bool IsCreationFailure(HRESULT hr);

}  // namespace host
