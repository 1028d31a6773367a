// The invoice total in words and its rounding: the group and form rules of Russian numerals
// over a table of amounts, the hundredths that a double just misses, the totals past 32 bits.
#include "core/engine/invoices/AmountInWords.h"

#include <gtest/gtest.h>

namespace {

TEST(AmountInWordsTest, Table) {
  struct Case {
    double amount;
    const char* words;
  };
  const Case cases[] = {
      {1234.56, "одна тысяча двести тридцать четыре рубля 56 копеек"},
      {0.05, "Ноль рублей 05 копеек"},
      {0, "Ноль рублей 00 копеек"},
      {21.5, "двадцать один рубль 50 копеек"},
      {2000, "две тысячи рублей 00 копеек"},
      {1000000, "один миллион рублей 00 копеек"},
      {11000, "одиннадцать тысяч рублей 00 копеек"},
      {1001, "одна тысяча один рубль 00 копеек"},
      {112, "сто двенадцать рублей 00 копеек"},
      {22.22, "двадцать два рубля 22 копейки"},
      {5.11, "пять рублей 11 копеек"},
      {1002003, "один миллион две тысячи три рубля 00 копеек"},
      // Hundredths a double holds just below the figure: 0.29 * 100 is 28.999...
      {0.29, "Ноль рублей 29 копеек"},
      {1.15, "один рубль 15 копеек"},
      {3.01, "три рубля 01 копейка"},
      // Past a 32-bit count of kopecks (21 474 836.47).
      {50000000.12, "пятьдесят миллионов рублей 12 копеек"},
      {3000000000, "три миллиарда рублей 00 копеек"},
      {-7.5, "минус семь рублей 50 копеек"},
  };
  for (const Case& c : cases) EXPECT_EQ(AmountInWords(c.amount).text(), c.words) << c.amount;
}

TEST(AmountInWordsTest, OtherFormsAndGender) {
  AmountInWords::Forms dollars{"доллар", "доллара", "долларов", "цент", "цента", "центов", 'M'};
  EXPECT_EQ(AmountInWords(21.02, dollars).text(), "двадцать один доллар 02 цента");
  AmountInWords::Forms hryvnias{"гривна", "гривны", "гривен", "копейка", "копейки", "копеек", 'F'};
  EXPECT_EQ(AmountInWords(2, hryvnias).text(), "две гривны 00 копеек");
  EXPECT_EQ(AmountInWords(1.01, hryvnias).text(), "одна гривна 01 копейка");
}

TEST(AmountInWordsTest, RoundHalfUp) {
  struct Case {
    double x;
    int n;
    double want;
  };
  const Case cases[] = {
      {0.125, 2, 0.13}, {21.5, 2, 21.5}, {10.0 / 3, 2, 3.33}, {1.5, 0, 2}, {2.5, 0, 3}, {1.4, 0, 1},
      // Halves a double holds just below the figure, and the figures just below a half.
      {1.125, 2, 1.13}, {100.125, 2, 100.13}, {2.675, 2, 2.68}, {1.005, 2, 1.01}, {21474836.475, 2, 21474836.48},
      {2.674999, 2, 2.67}, {0.124, 2, 0.12},
      // Negative values are cut toward zero first.
      {-0.125, 2, -0.12}, {-1.5, 0, -1}, {-2.4, 0, -2},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(round_half_up(c.x, c.n), c.want) << c.x << " to " << c.n;
}

}  // namespace
