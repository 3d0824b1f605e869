// What a run of lumarq-still holds while it draws, and the steps that share it: the sum and its
// estimate, the checkpoint and its lock, the features and the denoised picture, the saves.
#pragma once

#include <string>
#include <thread>

#include "app/still.h"
#include "app/still_plan.h"

// The run's plan, settled by planPasses before any GL: 0 after saying why.
extern StillPlan plan;
int planPasses();

// The sum held: what it holds now, and its pixels in memory (from the file it resumes, or read
// back from the GPU), once per set of passes, as its noise estimate is made once per set. The
// passes only grow, so their count tells one set from another.
struct HeldSum {
    SumInfo kept;              // its passes grow with every pass drawn
    long long inMemory = -1;   // how many passes `heldSums` and `heldOdd` hold; -1 before any
    long long estimated = -1;  // how many passes `estimate` is of; -1 before the first
    double estimate = -1.0;    // in %, -1 when the halves are unknown
};
extern HeldSum held;
// Room for the whole frame at most: the sum and its odd-pass half as RGBA floats, the noise map.
extern float heldSums[frameWidth * frameHeight * 4];
extern float heldOdd[frameWidth * frameHeight * 4];
extern float noiseMap[frameWidth * frameHeight];
long long heldPasses();
// The newest sum of the region into memory, unless it is there already.
void readHeldSum();
// The sum in memory, read from its file, into the textures the passes add to; the odd half too
// when `withOdd`.
void uploadHeldSum(bool withOdd);
// The noise estimate of the sum in memory, in %; -1 when the halves are unknown. Fills the map
// too when one is asked for (with --denoise the map is the denoised picture's).
double estimateHeld();

// The checkpoint as this run last left it on disk, and the lock on it, held while the run lives:
// two runs given one checkpoint would each replace the other's passes with their own.
struct Checkpoint {
    std::string path;        // "" without --checkpoint
    int lock = -1;           // the locked file's descriptor
    bool onDisk = false;     // this run's file is there (resumed, or written since)
    PassSet passes;          // what that file holds
    bool taken = false;      // another file has been found in its place: no checkpoint from then on
};
extern Checkpoint checkpoint;
// Locks the file the name leads to; 0 when another run holds it, 1 too when there is no file.
int lockCheckpoint();
// Before a checkpoint replaces the file on disk: is it still the one this run left there? 0 after
// saying why in *why, once; the checkpoint is then taken.
int checkpointStillOurs(std::string* why);
// After the checkpoint holding `passes` was written: the lock moves to the new file.
void checkpointWritten(const PassSet& passes);
// The passes the checkpoint keeps, for a stop note: "" when it keeps none.
std::string checkpointKeeps();

// Passes each half needs before the denoised picture's noise is told. With fewer, the filter's
// error measured on the halves is lost in their noise, and the figure came out far too hopeful:
// 0.00 % and 2.8 % on an 8 x 8 window of the seat fabric at 2 and 4 passes, where 8 passes gave
// 13.5 %; against converged references, 0.45 of the error measured on the dark floor at 2 passes,
// 0.68 at 4, and 0.92 to 1.47 on every region at 8.
enum { denoisedNoiseFrom = 4 };
// The features and the denoised picture, each made once for what it is made from.
struct Denoising {
    bool featuresDrawn = false;    // drawn or read, once a run
    bool featuresUnsaved = false;  // the --features file could not be written: without --denoise the run ends with status 1
    bool featuresWritten = false;  // the --features file was written by this run
    bool featuresStopped = false;  // a stop came while they were drawn: they are incomplete
    long long passes = 0;          // the passes `denoised` was made from; 0 before the first
    double noise = -1.0;           // its estimated noise in %, -1 when it cannot be told
};
extern Denoising denoising;
extern float denoised[frameWidth * frameHeight * 4];
// The denoiser's features of the region in their textures, once a run. 1, or 0 when they had to
// be drawn and the features program did not build. A stop while they are drawn ends the drawing
// between two bands, with featuresStopped set.
int prepareFeatures();
// The --features file read on a thread of its own, from when the sample fingerprint is known until
// prepareFeatures takes what it read; finishReadingFeatures waits for it, as the run must before
// it ends.
void startReadingFeatures();
void finishReadingFeatures();
// Denoises the sum held now, in memory already, with its estimate (and the noise map, when one
// is asked for); once for a set of passes. The estimate waits for `beside` (a thread that makes
// the raw estimate, which shares its buffers) when it is given.
void denoiseHeld(std::thread* beside = 0);

// One output's save; a stop that arrives meanwhile waits until the file is whole. 1, or 0 after
// saying why.
int saveOutput(int which);
int writeAtlas();
// The line a second stop signal writes before the final saves: the features file when it was
// written, the checkpoint as it keeps the passes.
void notePassesInFlight();
// Along the way: the checkpoint (0 when the run should stop drawing, for it has nowhere to keep
// its passes), and the pictures, each when due.
int saveCheckpointAlongTheWay(bool terminal);
void savePicturesAlongTheWay();
// Every output asked for, for the passes held now. The names of those written go in *written,
// and when some could not be, one line tells which were and which were not.
int saveOutputs(std::string* written);
