// The byte (code-unit) string beneath String and WideString: one standard basic string with
// the usual standard-string operations under this library's names. A plain value; a string
// shared between threads is read-only unless its users lock it.
#pragma once

#include <cstring>
#include <string>

namespace Vantrell {
namespace Foundation {

// Holds one standard string in _string and forwards to it almost every operation, so ranges,
// exceptions and iterator lifetimes are those of std::basic_string. The implicit constructors and
// the conversion to const StdString& let both string types and plain character pointers be mixed
// in calls. Methods that change the text in place and return a reference return this object, so
// such calls can be chained. Only endsWith and replaceAll add logic of their own.
template <typename CharT>
class BasicString
{
public:
    typedef std::basic_string<CharT> StdString;
    typedef CharT value_type;
    typedef typename StdString::size_type size_type;
    typedef typename StdString::iterator iterator;
    typedef typename StdString::const_iterator const_iterator;
    typedef typename StdString::reverse_iterator reverse_iterator;
    typedef typename StdString::const_reverse_iterator const_reverse_iterator;

    // The largest size_type value: the searches return it for no match, and as a count it means up
    // to the end.
    static constexpr size_type npos = StdString::npos;

    BasicString() {}
    // A null pointer gives an empty string here; the standard string must not be given one.
    BasicString(const CharT* text) : _string(text ? StdString(text) : StdString()) {}
    // Takes exactly length units, embedded zeros included, so text needs no terminator.
    BasicString(const CharT* text, size_type length) : _string(text, length) {}
    BasicString(const StdString& text) : _string(text) {}
    BasicString(StdString&& text) : _string(std::move(text)) {}
    BasicString(size_type count, CharT c) : _string(count, c) {}
    // Chosen when both arguments have the same type, such as two iterators or two pointers into
    // one array; last itself is not copied.
    template <typename InputIt>
    BasicString(InputIt first, InputIt last) : _string(first, last) {}

    virtual ~BasicString() {}

    // The destructor declared above would suppress the implicit moves, and moving a string would
    // then copy it, so all four operations are defaulted explicitly.
    BasicString(const BasicString&) = default;
    BasicString(BasicString&&) = default;
    BasicString& operator=(const BasicString&) = default;
    BasicString& operator=(BasicString&&) = default;

    // The standard string itself.
    const StdString& str() const { return _string; }
    // Changes made through this reference act directly on the held string and can invalidate
    // iterators and pointers taken earlier.
    StdString& str() { return _string; }
    // Lets a BasicString be passed wherever the methods below take a const StdString&, without
    // copying; the reference lives only as long as this object.
    operator const StdString&() const { return _string; }

    size_type size() const { return _string.size(); }
    size_type length() const { return _string.length(); }
    bool empty() const { return _string.empty(); }
    // The pointer stays valid only until the string is next changed or destroyed.
    const CharT* c_str() const { return _string.c_str(); }
    const CharT* data() const { return _string.data(); }
    size_type capacity() const { return _string.capacity(); }
    void reserve(size_type n) { _string.reserve(n); }
    // Growing fills the new units with zero, and these count towards size().
    void resize(size_type n) { _string.resize(n); }
    void resize(size_type n, CharT c) { _string.resize(n, c); }
    void clear() { _string.clear(); }

    iterator begin() { return _string.begin(); }
    iterator end() { return _string.end(); }
    const_iterator begin() const { return _string.begin(); }
    const_iterator end() const { return _string.end(); }
    reverse_iterator rbegin() { return _string.rbegin(); }
    reverse_iterator rend() { return _string.rend(); }
    const_reverse_iterator rbegin() const { return _string.rbegin(); }
    const_reverse_iterator rend() const { return _string.rend(); }

    // Unchecked: pos may be at most size(), where the terminating zero is read; at() instead
    // throws std::out_of_range for pos >= size().
    CharT& operator[](size_type pos) { return _string[pos]; }
    const CharT& operator[](size_type pos) const { return _string[pos]; }
    CharT& at(size_type pos) { return _string.at(pos); }
    const CharT& at(size_type pos) const { return _string.at(pos); }
    // front(), back() and pop_back() need a non-empty string.
    CharT& front() { return _string.front(); }
    const CharT& front() const { return _string.front(); }
    CharT& back() { return _string.back(); }
    const CharT& back() const { return _string.back(); }

    void push_back(CharT c) { _string.push_back(c); }
    void pop_back() { _string.pop_back(); }

    BasicString& append(const StdString& text)
    {
        _string.append(text);
        return *this;
    }
    // Reads up to the first zero unit, so text must be terminated and not null; the overload with
    // a length also takes embedded zeros.
    BasicString& append(const CharT* text)
    {
        _string.append(text);
        return *this;
    }
    BasicString& append(const CharT* text, size_type length)
    {
        _string.append(text, length);
        return *this;
    }
    BasicString& append(size_type count, CharT c)
    {
        _string.append(count, c);
        return *this;
    }
    template <typename InputIt>
    BasicString& append(InputIt first, InputIt last)
    {
        _string.append(first, last);
        return *this;
    }

    BasicString& operator+=(const StdString& text)
    {
        _string += text;
        return *this;
    }
    BasicString& operator+=(const CharT* text)
    {
        _string += text;
        return *this;
    }
    BasicString& operator+=(CharT c)
    {
        _string += c;
        return *this;
    }

    // pos may equal size(), which appends; a larger pos throws std::out_of_range.
    BasicString& insert(size_type pos, const StdString& text)
    {
        _string.insert(pos, text);
        return *this;
    }
    BasicString& insert(size_type pos, const CharT* text)
    {
        _string.insert(pos, text);
        return *this;
    }
    // Without arguments this empties the string. A count past the end is cut to what is there, but
    // pos > size() throws std::out_of_range.
    BasicString& erase(size_type pos = 0, size_type count = npos)
    {
        _string.erase(pos, count);
        return *this;
    }
    // Returns the iterator after the removed unit; a loop that erases must continue from it, since
    // older iterators are invalid.
    iterator erase(const_iterator position) { return _string.erase(position); }
    iterator erase(const_iterator first, const_iterator last) { return _string.erase(first, last); }
    // The new text may differ in length from the part it replaces: replace(1, 2, "XYZ") turns
    // "abcdef" into "aXYZdef".
    BasicString& replace(size_type pos, size_type count, const StdString& text)
    {
        _string.replace(pos, count, text);
        return *this;
    }
    BasicString& replace(size_type pos, size_type count, const CharT* text)
    {
        _string.replace(pos, count, text);
        return *this;
    }

    void swap(BasicString& other) { _string.swap(other._string); }

    // Byte-wise comparison (unsigned code units); negative, 0 or positive.
    int compare(const StdString& other) const { return _string.compare(other); }
    int compare(const CharT* other) const { return _string.compare(other); }

    // start is the first position where a match may begin, and the result is counted from the
    // beginning of the string, not from start.
    size_type find(const StdString& text, size_type start = 0) const { return _string.find(text, start); }
    size_type find(const CharT* text, size_type start = 0) const { return _string.find(text, start); }
    size_type find(CharT c, size_type start = 0) const { return _string.find(c, start); }
    // start is the last position where a match may begin: in "abcabc", rfind("abc", 2) gives 0 and
    // rfind("abc", 3) gives 3.
    size_type rfind(const StdString& text, size_type start = npos) const { return _string.rfind(text, start); }
    size_type rfind(const CharT* text, size_type start = npos) const { return _string.rfind(text, start); }
    size_type rfind(CharT c, size_type start = npos) const { return _string.rfind(c, start); }
    // chars is a set, not a sequence: in "a,b;c", findFirstOf(";,") gives 1, the first unit that
    // is either of the two.
    size_type findFirstOf(const StdString& chars, size_type start = 0) const
    {
        return _string.find_first_of(chars, start);
    }
    size_type findFirstOf(const CharT* chars, size_type start = 0) const
    {
        return _string.find_first_of(chars, start);
    }
    size_type findFirstOf(CharT c, size_type start = 0) const { return _string.find_first_of(c, start); }
    // Searches backwards from start: in "a/b/c", findLastOf("/") gives 3, and with start 2 it
    // gives 1.
    size_type findLastOf(const StdString& chars, size_type start = npos) const
    {
        return _string.find_last_of(chars, start);
    }
    size_type findLastOf(const CharT* chars, size_type start = npos) const
    {
        return _string.find_last_of(chars, start);
    }
    // Finds the first unit outside the set, 2 for "  ab" and a set of one blank; npos when the
    // rest holds only units of the set.
    size_type findFirstNotOf(const StdString& chars, size_type start = 0) const
    {
        return _string.find_first_not_of(chars, start);
    }
    size_type findFirstNotOf(const CharT* chars, size_type start = 0) const
    {
        return _string.find_first_not_of(chars, start);
    }

    // True when the last length code units equal the first length code units of text.
    bool endsWith(const CharT* text, size_type length) const
    {
        // Must come before the subtraction below: size_type is unsigned, so a text longer than the
        // string would wrap to a huge offset and make compare throw.
        if (_string.size() < length)
            return false;
        // For "report.txt" and ".txt" this compares 4 units from offset 10 - 4 = 6. A length of 0
        // matches any string.
        return _string.compare(_string.size() - length, length, text, length) == 0;
    }

    bool endsWith(const StdString& text) const { return endsWith(text.data(), text.size()); }

    // Replaces every occurrence of from, left to right; inserted text is never searched again.
    BasicString& replaceAll(const StdString& from, const StdString& to)
    {
        // An empty text is found at every position, so the loop below would never end.
        if (from.empty())
            return *this;
        size_type pos = 0;
        while ((pos = _string.find(from, pos)) != npos)
        {
            _string.replace(pos, from.size(), to);
            // Steps over the inserted text: replacing "a" by "aa" in "aba" gives "aaba" with pos
            // 2, then "aabaa" with pos 5, and stops. Without the step, the new "a" would be found
            // again and again.
            pos += to.size();
        }
        return *this;
    }

    // An offset equal to size() gives an empty string and a larger one throws std::out_of_range;
    // length is cut at the end of the string.
    BasicString substr(size_type offset, size_type length = npos) const
    {
        return BasicString(_string.substr(offset, length));
    }

    // The separate overloads for StdString and CharT pointers are needed: a pointer converts
    // equally well to BasicString and to StdString, so with only the other overloads a comparison
    // with a literal would be ambiguous.
    friend bool operator==(const BasicString& a, const BasicString& b) { return a._string == b._string; }
    friend bool operator==(const BasicString& a, const StdString& b) { return a._string == b; }
    friend bool operator==(const StdString& a, const BasicString& b) { return a == b._string; }
    friend bool operator==(const BasicString& a, const CharT* b) { return a._string == b; }
    friend bool operator==(const CharT* a, const BasicString& b) { return a == b._string; }
    friend bool operator!=(const BasicString& a, const BasicString& b) { return a._string != b._string; }
    friend bool operator!=(const BasicString& a, const StdString& b) { return a._string != b; }
    friend bool operator!=(const StdString& a, const BasicString& b) { return a != b._string; }
    friend bool operator!=(const BasicString& a, const CharT* b) { return a._string != b; }
    friend bool operator!=(const CharT* a, const BasicString& b) { return a != b._string; }
    // Ordering is by code unit, with a prefix before the longer string; another string type on one
    // side is first converted to a temporary BasicString.
    friend bool operator<(const BasicString& a, const BasicString& b) { return a._string < b._string; }
    friend bool operator<=(const BasicString& a, const BasicString& b) { return a._string <= b._string; }
    friend bool operator>(const BasicString& a, const BasicString& b) { return a._string > b._string; }
    friend bool operator>=(const BasicString& a, const BasicString& b) { return a._string >= b._string; }

protected:
    StdString _string;
};

} // namespace Foundation
} // namespace Vantrell
