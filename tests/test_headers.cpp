// The owner of the test programs' shared precompiled header: nothing of its own to compile.
