using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace NpcRecall
{
    // A small JSON reader and writer, so the package needs no serialiser that an engine may lack
    // or strip. Values read are Dictionary<string, object> (objects), List<object> (arrays),
    // string, long (whole numbers that fit), double (other numbers), bool and null. Stateless and
    // thread-safe.
    public static class Json
    {
        // Reads one JSON text. Throws FormatException when it is not one whole JSON value.
        public static object Parse(string text)
        {
            var reader = new Reader(text);
            reader.SkipSpace();
            object value = reader.ReadValue(0);
            reader.SkipSpace();
            if (!reader.AtEnd) throw reader.Fail("text after the value");
            return value;
        }

        // Writes a value as compact JSON: null, strings, booleans, numbers, IDictionary with string
        // keys (as objects) and other IEnumerables (as arrays). Throws ArgumentException otherwise.
        public static string Write(object value)
        {
            var output = new StringBuilder();
            WriteValue(output, value);
            return output.ToString();
        }

        static void WriteValue(StringBuilder output, object value)
        {
            if (value == null) { output.Append("null"); return; }
            var text = value as string;
            if (text != null) { WriteString(output, text); return; }
            if (value is bool) { output.Append((bool)value ? "true" : "false"); return; }
            if (value is int || value is long || value is short || value is byte || value is uint || value is ulong || value is ushort || value is sbyte)
            {
                output.Append(Convert.ToString(value, CultureInfo.InvariantCulture));
                return;
            }
            if (value is double || value is float || value is decimal)
            {
                double number = Convert.ToDouble(value, CultureInfo.InvariantCulture);
                if (double.IsNaN(number) || double.IsInfinity(number)) throw new ArgumentException("JSON has no NaN or infinity");
                output.Append(number.ToString("R", CultureInfo.InvariantCulture));
                return;
            }
            var map = value as IDictionary;
            if (map != null)
            {
                output.Append('{');
                bool first = true;
                foreach (DictionaryEntry entry in map)
                {
                    var key = entry.Key as string;
                    if (key == null) throw new ArgumentException("JSON object keys are strings");
                    if (!first) output.Append(',');
                    first = false;
                    WriteString(output, key);
                    output.Append(':');
                    WriteValue(output, entry.Value);
                }
                output.Append('}');
                return;
            }
            var items = value as IEnumerable;
            if (items != null)
            {
                output.Append('[');
                bool first = true;
                foreach (object item in items)
                {
                    if (!first) output.Append(',');
                    first = false;
                    WriteValue(output, item);
                }
                output.Append(']');
                return;
            }
            throw new ArgumentException("no JSON form for a " + value.GetType().Name);
        }

        static void WriteString(StringBuilder output, string text)
        {
            output.Append('"');
            foreach (char c in text)
            {
                switch (c)
                {
                    case '"': output.Append("\\\""); break;
                    case '\\': output.Append("\\\\"); break;
                    case '\n': output.Append("\\n"); break;
                    case '\r': output.Append("\\r"); break;
                    case '\t': output.Append("\\t"); break;
                    default:
                        if (c < 0x20) output.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                        else output.Append(c);
                        break;
                }
            }
            output.Append('"');
        }

        sealed class Reader
        {
            const int MaxDepth = 256;
            readonly string text;
            int at;

            public Reader(string text) { this.text = text ?? throw new FormatException("no JSON text"); }

            public bool AtEnd { get { return at >= text.Length; } }

            public FormatException Fail(string what)
            {
                return new FormatException("malformed JSON at offset " + at + ": " + what);
            }

            public void SkipSpace()
            {
                while (at < text.Length && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
            }

            public object ReadValue(int depth)
            {
                if (depth > MaxDepth) throw Fail("nested too deeply");
                if (AtEnd) throw Fail("a value was expected");
                char c = text[at];
                if (c == '{') return ReadObject(depth);
                if (c == '[') return ReadArray(depth);
                if (c == '"') return ReadString();
                if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
                if (Take("true")) return true;
                if (Take("false")) return false;
                if (Take("null")) return null;
                throw Fail("a value was expected");
            }

            bool Take(string word)
            {
                if (string.CompareOrdinal(text, at, word, 0, word.Length) != 0) return false;
                at += word.Length;
                return true;
            }

            void Expect(char c)
            {
                if (AtEnd || text[at] != c) throw Fail("'" + c + "' was expected");
                ++at;
            }

            Dictionary<string, object> ReadObject(int depth)
            {
                var members = new Dictionary<string, object>();
                Expect('{');
                SkipSpace();
                if (!AtEnd && text[at] == '}') { ++at; return members; }
                while (true)
                {
                    SkipSpace();
                    if (AtEnd || text[at] != '"') throw Fail("a member name was expected");
                    string name = ReadString();
                    SkipSpace();
                    Expect(':');
                    SkipSpace();
                    members[name] = ReadValue(depth + 1);
                    SkipSpace();
                    if (!AtEnd && text[at] == ',') { ++at; continue; }
                    Expect('}');
                    return members;
                }
            }

            List<object> ReadArray(int depth)
            {
                var items = new List<object>();
                Expect('[');
                SkipSpace();
                if (!AtEnd && text[at] == ']') { ++at; return items; }
                while (true)
                {
                    SkipSpace();
                    items.Add(ReadValue(depth + 1));
                    SkipSpace();
                    if (!AtEnd && text[at] == ',') { ++at; continue; }
                    Expect(']');
                    return items;
                }
            }

            string ReadString()
            {
                Expect('"');
                var output = new StringBuilder();
                while (true)
                {
                    if (AtEnd) throw Fail("the string is not closed");
                    char c = text[at++];
                    if (c == '"') return output.ToString();
                    if (c < 0x20) throw Fail("a control character in a string");
                    if (c != '\\') { output.Append(c); continue; }
                    if (AtEnd) throw Fail("the string is not closed");
                    char escape = text[at++];
                    switch (escape)
                    {
                        case '"': output.Append('"'); break;
                        case '\\': output.Append('\\'); break;
                        case '/': output.Append('/'); break;
                        case 'b': output.Append('\b'); break;
                        case 'f': output.Append('\f'); break;
                        case 'n': output.Append('\n'); break;
                        case 'r': output.Append('\r'); break;
                        case 't': output.Append('\t'); break;
                        case 'u':
                            if (at + 4 > text.Length) throw Fail("a short \\u escape");
                            int code;
                            if (!int.TryParse(text.Substring(at, 4), NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture, out code))
                                throw Fail("a bad \\u escape");
                            at += 4;
                            output.Append((char)code);  // surrogate pairs arrive as two escapes
                            break;
                        default: throw Fail("an unknown escape");
                    }
                }
            }

            object ReadNumber()
            {
                int start = at;
                if (text[at] == '-') ++at;
                bool whole = true;
                while (!AtEnd && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.' || text[at] == 'e' || text[at] == 'E' || text[at] == '+' || text[at] == '-'))
                {
                    if (text[at] == '.' || text[at] == 'e' || text[at] == 'E') whole = false;
                    ++at;
                }
                string number = text.Substring(start, at - start);
                long integer;
                if (whole && long.TryParse(number, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out integer)) return integer;
                double real;
                if (double.TryParse(number, NumberStyles.Float, CultureInfo.InvariantCulture, out real)) return real;
                throw Fail("a bad number");
            }
        }
    }
}
