// The arithmetic of logistic models: piecewise-linear calibration of one
// feature, quadratic expansion of a feature vector, and the log odds of a
// logistic::ClassifierPB. Features are float; sums are accumulated in double.
//
// Scoring trusts the model: a model is checked once, with CheckClassifier
// (and a calibration map with CheckCalibration), before it is used.
#ifndef SPEECH_PORTABLE_COMPAT_LEARNING_LOGISTIC_RUNTIME_H_
#define SPEECH_PORTABLE_COMPAT_LEARNING_LOGISTIC_RUNTIME_H_

#include <string>
#include <vector>

#include "speech/portable/compat/learning/logistic/classifier.pb.h"

namespace logistic {

// The map's value at x: linear between the two points around x, clamped to
// the first and last calibrated values outside them. The map must have a
// point and be sorted by raw_value (fatal otherwise).
float Calibrate(const SignalToLogOddsPB& map, float x);

// Replaces *products by x_i * x_j for i = 0 .. n-1, j = 0 .. i, in that
// order: (0,0), (1,0), (1,1), (2,0), ...
void QuadraticExpansion(const std::vector<float>& x, std::vector<float>* products);

// constant_term + the linear weights times the (calibrated) features + the
// quadratic weights times their products. features may not be longer than
// the model's linear weights (fatal otherwise).
float LogOdds(const std::vector<float>& features, const ClassifierPB& model);

// True when the map can be used by Calibrate: at least one point, raw
// values ascending (equal neighbours allowed, no NaN). Otherwise *why says
// which rule is broken.
bool CheckCalibration(const SignalToLogOddsPB& map, std::string* why);

// True when LogOdds can score any prefix of the model's features: no
// calibration, or one usable map per linear weight at least; and for a
// quadratic model at least n(n+1)/2 quadratic weights for n linear weights.
bool CheckClassifier(const ClassifierPB& model, std::string* why);

}  // namespace logistic

#endif  // SPEECH_PORTABLE_COMPAT_LEARNING_LOGISTIC_RUNTIME_H_
