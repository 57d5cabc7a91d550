// A module the dynamic loader refuses: it calls a function that no library
// defines, and the loader binds every symbol when the module is loaded.
extern "C" int QvxNoSuchFunction(int);

extern "C" int QvxUnresolvedEntry(int x) { return QvxNoSuchFunction(x); }
