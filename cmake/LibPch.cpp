// The object the library precompiled header is built with.
