// Normal variates for the weather model, drawn from a Mersenne Twister.
//
// The standard library's normal distribution is not specified bit for bit,
// so two platforms would draw different weather from one seed. This routine
// is: Box-Muller on two 32-bit outputs of the generator, one variate per
// call and no cached second variate, so the draws keep the order in which
// the model asks for them.
#pragma once

#include <random>

// One variate of N(mean, deviation); consumes exactly two generator outputs.
float drawNormal(std::mt19937& generator, float mean, float deviation);
