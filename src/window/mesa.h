// What the two Linux backends share: both draw through Mesa.
#pragma once

// llvmpipe stops at GL 4.5; Mesa's own overrides lift it to the 4.6 compatibility level the
// shaders declare. Sets them for this process, before the driver is loaded; a user's own
// settings win.
void requestMesaGl46();
