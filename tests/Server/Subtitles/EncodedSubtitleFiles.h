// Subtitle files of dialogue in several languages, for the detection and loader suites to
// write in the encodings people use (PelloroTest::writeEncoded).
#pragma once

#include "SubtitleTestHelpers.h"
#include "support/EncodedText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace SubtitleTest {

// Six lines of dialogue in one language, UTF-8.
struct Dialogue
{
    // The key that dialogue() looks for, a short code such as "ru".
    const char* language;
    std::vector<std::string> lines;
};

// Returns a reference into a table that is built on the first call and lives until the program
// ends, so callers may keep it. The code has to match exactly.
inline const Dialogue& dialogue(const std::string& language)
{
    // The detection suite writes these lines in narrow encodings such as cp1250, cp1252 and Big5,
    // so a changed line may use only characters its encoding holds. The English lines are written
    // as ASCII and need the plain apostrophe.
    static const std::vector<Dialogue> all = {
        {"ru",
         {"Привет, как у тебя дела сегодня?", "Мы должны уйти отсюда до рассвета.",
          "Я не знаю, что он хотел сказать.", "Пожалуйста, закрой дверь за собой.",
          "Это была самая длинная ночь в моей жизни.", "Где ты был всё это время?"}},
        {"ja",
         {"こんにちは、今日は元気ですか？", "夜明け前にここを出なければならない。", "彼が何を言いたかったのか分からない。",
          "後ろのドアを閉めてください。", "それは私の人生で一番長い夜だった。", "ずっとどこにいたの？"}},
        {"cs",
         {"Ahoj, jak se dnes máš?", "Musíme odsud odejít před úsvitem.", "Nevím, co tím chtěl říct.",
          "Prosím, zavři za sebou dveře.", "Byla to nejdelší noc mého života.",
          "Kde jsi byl celou tu dobu? Příliš žluťoučký kůň úpěl ďábelské ódy."}},
        {"pl",
         {"Cześć, jak się dzisiaj masz?", "Musimy stąd odejść przed świtem.", "Nie wiem, co chciał przez to powiedzieć.",
          "Proszę, zamknij za sobą drzwi.", "To była najdłuższa noc w moim życiu.",
          "Gdzie byłeś przez cały ten czas? Zażółć gęślą jaźń."}},
        {"fr",
         {"Bonjour, comment ça va aujourd'hui ?", "Nous devons partir d'ici avant l'aube.",
          "Je ne sais pas ce qu'il voulait dire.", "S'il te plaît, ferme la porte derrière toi.",
          "C'était la nuit la plus longue de ma vie.", "Où étais-tu pendant tout ce temps ? Très élégant, déjà vu."}},
        {"zh",
         {"你好，今天過得怎麼樣？", "我們必須在黎明前離開這裡。", "我不知道他想說什麼。", "請把你身後的門關上。",
          "那是我一生中最漫長的夜晚。", "這段時間你到底去哪裡了？"}},
        {"ko",
         {"안녕하세요, 오늘 어떻게 지내세요?", "우리는 새벽이 오기 전에 여기를 떠나야 해요.",
          "그가 무슨 말을 하려고 했는지 모르겠어요.", "나갈 때 문을 닫아 주세요.",
          "그것은 내 인생에서 가장 긴 밤이었어요.", "그동안 어디에 있었어요?"}},
        {"en",
         {"Hello, how are you today?", "We have to leave before dawn.", "I don't know what he meant.",
          "Please close the door behind you.", "That was the longest night of my life.",
          "Where have you been all this time?"}},
    };
    for (const Dialogue& d : all)
        if (d.language == language)
            return d;
    // An unknown language is an error in the test itself, so it throws and does not fall back to
    // another language.
    throw std::invalid_argument("no dialogue in " + language);
}

// A SubRip file of the lines, one cue each, LF line ends.
inline std::string subRip(const std::vector<std::string>& lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        char times[64];
        // Cue i runs from second 2i + 1 to 2i + 2.5, so the first is 1.0 to 2.5 and the next 3.0
        // to 4.5, with half a second free between them. Seconds do not carry into minutes, which
        // keeps the times valid for up to 29 lines.
        std::snprintf(times, sizeof(times), "00:00:%02zu,000 --> 00:00:%02zu,500\n", 2 * i + 1, 2 * i + 2);
        // The blank line that separates cues is put before each one but the first, and cue numbers
        // start at 1.
        text += (i ? "\n" : "") + std::to_string(i + 1) + "\n" + times + lines[i] + "\n";
    }
    return text;
}

// A small ASS script of the lines, one event each.
inline std::string assScript(const std::vector<std::string>& lines)
{
    // Text is the last column of the event format, so commas in the dialogue stay part of the text
    // and need no escaping.
    std::string text = "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n"
                       "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, Bold, Italic\n"
                       "Style: Default,Arial,20,&H00FFFFFF,0,0\n\n"
                       "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    for (size_t i = 0; i < lines.size(); ++i)
    {
        char times[64];
        // Fills the Start and End columns, comma included. ASS counts hundredths, so .50 is the
        // same half second as ,500 in SubRip, and both scripts get the same timing.
        std::snprintf(times, sizeof(times), "0:00:%02zu.00,0:00:%02zu.50", 2 * i + 1, 2 * i + 2);
        // The values follow the order of the event format: layer 0, the two times, the style, an
        // empty name, three zero margins, an empty effect and then the text. The style must be one
        // defined in the header.
        text += "Dialogue: 0," + std::string(times) + ",Default,,0,0,0,," + lines[i] + "\n";
    }
    return text;
}

using PelloroTest::writeEncoded;

} // namespace SubtitleTest
