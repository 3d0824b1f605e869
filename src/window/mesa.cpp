/*
 * Sets two Mesa environment variables; setenv's final 0 keeps existing values.
 */
#include "window/mesa.h"

#include <stdlib.h>

void requestMesaGl46()
{
    setenv("MESA_GL_VERSION_OVERRIDE", "4.6COMPAT", 0);
    setenv("MESA_GLSL_VERSION_OVERRIDE", "460", 0);
}
