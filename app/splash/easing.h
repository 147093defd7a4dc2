#pragma once

namespace kivaro {

// Easing curves: progress 0..1 in, eased progress out.
double easeInOut(double t);         // cubic-bezier(0.42, 0, 0.58, 1)
double easeInOutInverse(double y);  // the t at which easeInOut(t) reaches y
double easeOutBack(double t);       // overshoots slightly before settling at 1
double easeOut(double t);           // cubic-bezier(0, 0, 0.58, 1)

}  // namespace kivaro
