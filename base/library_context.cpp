/*
 * Defines the shared context pointer, null before any dynamic initialiser runs.
 */
#include "base/library_context.h"

std::atomic<CLibraryContext*> g_libraryContext{nullptr};
