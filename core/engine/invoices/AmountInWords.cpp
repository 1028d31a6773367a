#include "core/engine/invoices/AmountInWords.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

// The form for a count: the teens and 0 and 5-9 take the third, 1 the first, 2-4 the second.
const std::string& form_for(int64_t n, const std::string& one, const std::string& few, const std::string& many) {
  const int64_t last = n % 10;
  if ((n / 10) % 10 == 1) return many;
  if (last == 1) return one;
  if (last >= 2 && last <= 4) return few;
  return many;
}

const char* const kHundreds[] = {"",         "сто ",      "двести ",    "триста ",     "четыреста ",
                                 "пятьсот ", "шестьсот ", "семьсот ",   "восемьсот ",  "девятьсот "};
const char* const kTens[] = {"",           "",           "двадцать ",  "тридцать ",    "сорок ",
                             "пятьдесят ", "шестьдесят ", "семьдесят ", "восемьдесят ", "девяносто "};
const char* const kTeens[] = {"десять ",      "одиннадцать ", "двенадцать ",   "тринадцать ",  "четырнадцать ",
                              "пятнадцать ",  "шестнадцать ", "семнадцать ",   "восемнадцать ", "девятнадцать "};
const char* const kUnits[] = {"", "", "", "три ", "четыре ", "пять ", "шесть ", "семь ", "восемь ", "девять "};
// By group index 1 to 4: for 1, for 2 to 4, for 5 and more.
const char* const kOrders[][3] = {{"тысяча ", "тысячи ", "тысяч "},
                                  {"миллион ", "миллиона ", "миллионов "},
                                  {"миллиард ", "миллиарда ", "миллиардов "},
                                  {"триллион ", "триллиона ", "триллионов "}};

}  // namespace

AmountInWords::AmountInWords(double amount, Forms forms) : forms_(std::move(forms)) {
  // Past the named groups (or not a number) there are no words: the figure stands instead.
  if (!std::isfinite(amount) || std::fabs(amount) >= 1e15) {
    char figure[64];
    snprintf(figure, sizeof figure, "%.2f", amount);
    text_ = figure;
    return;
  }
  // Rounded, not cut: 0.29 is 28.999... hundredths as a double.
  const int64_t kopecks = std::llround(amount * static_cast<double>(kSubUnits));
  const int64_t magnitude = kopecks < 0 ? -kopecks : kopecks;
  const int64_t kop = magnitude % kSubUnits;
  const int64_t rubles = magnitude / kSubUnits;

  const bool negative = kopecks < 0;
  std::string words = rubles == 0 ? (negative ? "минус ноль " : "Ноль ") : (negative ? "минус " : "");
  std::string groups;
  int64_t rest = rubles;
  for (int i = 0; i < kNamedGroups && (i == 0 || rest > 0); ++i) {
    groups = group_words(rest % kGroup, i) + groups;
    rest /= kGroup;
  }
  words += groups + form_for(rubles % kGroup, forms_.one, forms_.few, forms_.many);

  char digits[3];
  snprintf(digits, sizeof digits, "%02d", static_cast<int>(kop));
  text_ = words + " " + digits + " " + form_for(kop, forms_.sub_one, forms_.sub_few, forms_.sub_many);
}

std::string AmountInWords::group_words(int64_t g, int i) const {
  if (g < 1 || g > 999) return "";
  const int64_t tens = (g / 10) % 10;
  const int64_t last = g % 10;
  std::string out = kHundreds[g / 100];
  if (tens == 1) {
    out += kTeens[last];
  } else {
    out += kTens[tens];
    // The thousands are feminine whatever the unit is.
    const bool feminine = i == 1 || forms_.gender == 'F';
    if (last == 1)
      out += feminine ? "одна " : "один ";
    else if (last == 2)
      out += feminine ? "две " : "два ";
    else
      out += kUnits[last];
  }
  if (i >= 1) out += form_for(g, kOrders[i - 1][0], kOrders[i - 1][1], kOrders[i - 1][2]);
  return out;
}

double round_half_up(double x, int n) {
  // In whole millionths, the most an amount holds (they are stored with six decimals), then
  // in whole units of the n-th decimal: in doubles 1.125 - 1.12 is 0.00499..., and the half
  // would go down.
  constexpr int kStoredDigits = 6;
  n = std::clamp(n, 0, kStoredDigits);
  int64_t unit = 1;  // millionths in one unit of the n-th decimal
  for (int i = n; i < kStoredDigits; ++i) unit *= 10;
  const double p = static_cast<double>(1000000 / unit);
  const double millionths = std::round(x * 1e6);
  // Beyond what the integers hold a double has no such decimals left to round.
  if (!std::isfinite(millionths) || std::fabs(millionths) >= 9e18) return x;
  const int64_t m = static_cast<int64_t>(millionths);
  // Toward zero, so a negative value is cut.
  int64_t units = m / unit;
  if (m > 0 && (m % unit) * 2 >= unit) ++units;
  return static_cast<double>(units) / p;
}
