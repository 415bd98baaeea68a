# Warnings are on and fatal for our own code; third-party sources get their own options.
function(zorvex_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Werror
    # Designated initializers that leave members at their defaults are intended.
    -Wno-missing-field-initializers)
endfunction()
