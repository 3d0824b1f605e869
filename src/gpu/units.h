// Texture units, and which code binds what on each. Units 0 and 1 keep their texture for the whole
// run, so no pass may bind anything else there; the units from 2 on are bound afresh by the pass
// that samples them, and passes that never run together share them. A sampler is set to its unit by
// name where its program is drawn (glUniform1i); the shaders declare no bindings of their own.
#pragma once

enum TextureUnit {
    // Kept for the whole run.
    unitSource = 0,  // frame.cpp: the sum the next pass adds to, the tracer's and presentation's fr
    unitAtlas = 1,   // atlas_upload.cpp: the glyph atlas, the tracer's and features' fn

    // halves.cpp, the odd-pass half: the sum the newest pass was drawn from (the newest on unitSource).
    unitPrevious = 2,

    // denoise.cpp, the features: the albedo target's lamp shares, read through the tracer's fr.
    unitLampShares = 7,
    // denoise.cpp, the features: their shuffled drawings, put in place, units 2 and 3; the surface's
    // edges, listed, and each pixel's number in the list.
    unitShuffled = 2,
    unitEdges = 4,
    unitEdgeIndex = 5,
    // denoise.cpp, the features: the pane's part of the light known exactly, to which the lamps' is added.
    unitPaneLight = 6,
    // denoise.cpp, the prepare and blend passes: the sum of every pass and its odd half.
    unitSum = 2,
    unitOdd = 3,
    // denoise.cpp, the prepare pass: the features it demodulates and guides by.
    unitPrepareAlbedo = 4,
    unitPrepareEmission = 5,
    unitPrepareNormals = 6,
    // denoise.cpp, the prepare pass's second step: the light held back of rare bright paths and
    // what each pixel keeps, units 7 to 9.
    unitHeldLight = 7,
    // denoise.cpp, the a-trous and finish passes: the three light textures, units 2 to 4.
    unitLight = 2,
    unitAtrousGuide = 5,
    unitFinishAlbedo = 5,
    unitFinishEmission = 6,
    // denoise.cpp, the blend: the three filtered averages after the sum and the odd half (fa, fb,
    // ff on 4 to 6), the features, and the previous step's terms, counts and linear fit.
    unitFiltered = 4,
    unitTerms = 7,
    unitBlendEmission = 8,
    unitBlendAlbedo = 9,
    unitCounts = 10,
    unitLinearFit = 11,
    unitBlendHalves = 12,  // the odd half's fit, then the mix, while the mix's own error is measured
};

// The blend sets its five samplers sm, od, fa, fb and ff on the units in a row from unitSum.
static_assert(unitOdd == unitSum + 1 && unitFiltered == unitOdd + 1, "the blend's first five units run in a row");
