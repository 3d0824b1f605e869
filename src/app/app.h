// Run control: the console report and the render loop.
#pragma once

// Set once when the time or frame budget is first reached; never cleared.
extern bool limitHit;

// Banner, credits, adapter line and the settings report.
void printReport();
// Pumps, draws, swaps and reports progress until a quit request has been seen and one more
// iteration has run.
void renderLoop();
// Seconds from start to now on the 32-bit tick counter: the unsigned difference survives a wrap.
float elapsedSeconds(unsigned startTick, unsigned nowTick);
