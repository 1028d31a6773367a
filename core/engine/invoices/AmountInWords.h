#pragma once
// The total of an invoice in Russian words, as the document's last line writes it: the
// rubles in words with their form, then the kopecks as two digits with theirs, for example
// "одна тысяча двести тридцать четыре рубля 56 копеек". Thread-safety: none needed.
#include <cstdint>
#include <string>

// The word forms of a currency: for 1, for 2 to 4, for 5 and more; the same for the
// hundredth; the unit's gender ('M' or 'F').
struct MoneyWordForms {
  std::string one = "рубль";
  std::string few = "рубля";
  std::string many = "рублей";
  std::string sub_one = "копейка";
  std::string sub_few = "копейки";
  std::string sub_many = "копеек";
  char gender = 'M';
};

class AmountInWords {
 public:
  using Forms = MoneyWordForms;

  explicit AmountInWords(double amount) : AmountInWords(amount, Forms()) {}
  AmountInWords(double amount, Forms forms);

  const std::string& text() const { return text_; }

 private:
  static constexpr int64_t kSubUnits = 100;
  static constexpr int64_t kGroup = 1000;
  // Groups with a name of their own: units, thousands, millions, billions, trillions.
  static constexpr int kNamedGroups = 5;

  // The words of one group of three digits (1 to 999) at index i, its order word included.
  std::string group_words(int64_t g, int i) const;

  Forms forms_;
  std::string text_;
};

// x rounded to n decimals (0 to 6), a half away from zero for positive x; negative x is cut
// toward zero, so -0.125 gives -0.12. Counted in whole millionths: a half that a double holds
// just below the figure (1.125, 2.675) goes up.
double round_half_up(double x, int n);
