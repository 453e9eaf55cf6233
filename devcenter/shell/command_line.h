// The device manager's command line as words: an option is one whole word, compared without regard to
// case, and a quoted argument (a file name with blanks) stays one word whatever it contains, so a
// file named "C:\ch\x.vrnx" or a folder "/TEST" never selects an option. The words come from the
// program's argument vector, or from one text split as Windows splits it
// (platform::SplitCommandLine).
#pragma once

#include <string>
#include <vector>

// The words of one command line text, split as Windows splits it (platform::SplitCommandLine).
std::vector<std::string> SplitIntoWords(const std::string& line);
// The words as one text that SplitIntoWords gives back word for word.
std::string JoinCommandLine(const std::vector<std::string>& words);

class CDevCenterCommandLine {
public:
    explicit CDevCenterCommandLine(std::vector<std::string> words) : m_words(std::move(words)) {}

    const std::vector<std::string>& Words() const { return m_words; }
    // Whether the option is one of the words.
    bool Has(const std::string& option) const;
    // The word after the option when it is no option itself; empty otherwise.
    std::string ValueOf(const std::string& option) const;
    // The port after "/PORT" (a decimal number); 1 without one.
    int GetPort() const;

private:
    int IndexOf(const std::string& option) const;
    std::vector<std::string> m_words;
};
