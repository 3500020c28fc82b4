// The source of the targets that make the precompiled headers (cmake/quorvex.cmake); not compiled.
