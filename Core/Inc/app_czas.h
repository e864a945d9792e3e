// Build time of the firmware as the start-up screen shows it, computed at
// compile time from seconds since 1970-01-01 00:00:00 UTC so that the same
// sources give the same image.
#pragma once

#include <stdint.h>

// Text of the form "Mmm dd yyyy hh:mm:ss" (20 characters and the terminator),
// the day with a leading blank below 10. Years 1970..9999.
struct CzasTekst {
    char s[21];
};

constexpr CzasTekst czas_tekst(int64_t sekundy) {
    constexpr char miesiace[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const int64_t dni = sekundy / 86400;
    const int64_t w_dniu = sekundy % 86400;
    // Days since 1970 to the civil date: eras of 400 years counted from
    // 0000-03-01, so the leap day is the last day of its year.
    const int64_t z = dni + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t dzien = doy - (153 * mp + 2) / 5 + 1;
    const int64_t miesiac = mp < 10 ? mp + 3 : mp - 9;
    const int64_t rok = yoe + era * 400 + (miesiac <= 2 ? 1 : 0);
    const int64_t godz = w_dniu / 3600;
    const int64_t min = w_dniu / 60 % 60;
    const int64_t sek = w_dniu % 60;

    CzasTekst t{};
    auto cyfra = [](int64_t v) { return static_cast<char>('0' + v % 10); };
    for (int i = 0; i < 3; ++i) {
        t.s[i] = miesiace[3 * (miesiac - 1) + i];
    }
    t.s[3] = ' ';
    t.s[4] = dzien < 10 ? ' ' : cyfra(dzien / 10);
    t.s[5] = cyfra(dzien);
    t.s[6] = ' ';
    t.s[7] = cyfra(rok / 1000);
    t.s[8] = cyfra(rok / 100);
    t.s[9] = cyfra(rok / 10);
    t.s[10] = cyfra(rok);
    t.s[11] = ' ';
    t.s[12] = cyfra(godz / 10);
    t.s[13] = cyfra(godz);
    t.s[14] = ':';
    t.s[15] = cyfra(min / 10);
    t.s[16] = cyfra(min);
    t.s[17] = ':';
    t.s[18] = cyfra(sek / 10);
    t.s[19] = cyfra(sek);
    t.s[20] = 0;
    return t;
}

// First second of the year 10000: the text has room for four year digits.
inline constexpr int64_t CZAS_TEKST_KONIEC = 253402300800;
