#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/security/code_signing.h"

namespace tarvelon::platform::security {

struct CodeRequirement::Node {
    enum class Kind {
        anchorApple,
        anchorAppleGeneric,
        identifier,
        leafSubject,
        certificateField,
        negation,
        conjunction,
        disjunction
    };
    Kind kind;
    std::string attribute;      // leafSubject: the subject field; certificateField: the OID
    std::string value;          // identifier, leafSubject: the text to equal
    std::vector<int> children;  // negation: one; conjunction, disjunction: two or more
    std::size_t position = 0;   // certificateField: the certificate, 0 the leaf, 1 its issuer, ...
};

namespace {

using Node = CodeRequirement::Node;

// Parentheses and negations nest at most this deep, so hostile text cannot exhaust the stack.
constexpr int kMaximumNesting = 64;
// Certificate positions beyond any real chain are refused rather than stored.
constexpr std::size_t kMaximumCertificatePosition = 64;

// A dotted object identifier: digits in two or more dot-separated components.
bool isObjectIdentifier(std::string_view text) {
    std::size_t components = 0;
    while (true) {
        const auto dot = text.find('.');
        const auto component = text.substr(0, dot);
        if (component.empty() || component.size() > 10) return false;
        for (const char c : component) {
            if (c < '0' || c > '9') return false;
        }
        ++components;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return components >= 2;
}

struct Token {
    enum class Kind { word, string, open, close, openBracket, closeBracket, bang, equals, end };
    Kind kind = Kind::end;
    std::string text;
    std::size_t offset = 0;
};

class SyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
}

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            ++i;
            continue;
        }
        Token token;
        token.offset = i;
        switch (c) {
            case '(':
                token.kind = Token::Kind::open;
                break;
            case ')':
                token.kind = Token::Kind::close;
                break;
            case '[':
                token.kind = Token::Kind::openBracket;
                break;
            case ']':
                token.kind = Token::Kind::closeBracket;
                break;
            case '!':
                token.kind = Token::Kind::bang;
                break;
            case '=':
                token.kind = Token::Kind::equals;
                break;
            case '"': {
                token.kind = Token::Kind::string;
                ++i;
                bool closed = false;
                while (i < text.size()) {
                    if (text[i] == '"') {
                        closed = true;
                        break;
                    }
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    token.text += text[i++];
                }
                if (!closed) throw SyntaxError("unterminated string at offset " + std::to_string(token.offset));
                break;
            }
            default:
                if (!isWordCharacter(c)) {
                    throw SyntaxError("unexpected character '" + std::string(1, c) + "' at offset " +
                                      std::to_string(i));
                }
                token.kind = Token::Kind::word;
                while (i < text.size() && isWordCharacter(text[i])) token.text += text[i++];
                tokens.push_back(std::move(token));
                continue;
        }
        ++i;
        tokens.push_back(std::move(token));
    }
    Token end;
    end.offset = text.size();
    tokens.push_back(end);
    return tokens;
}

bool isKeyword(const std::string& word) {
    return word == "and" || word == "or" || word == "anchor" || word == "apple" || word == "generic" ||
           word == "identifier" || word == "certificate" || word == "cert" || word == "leaf" || word == "exists";
}

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::vector<Node> parse() {
        disjunction(0);
        if (peek().kind != Token::Kind::end) unexpected();
        return std::move(nodes_);
    }

private:
    const Token& peek() const { return tokens_[position_]; }
    const Token& next() { return tokens_[position_ == tokens_.size() - 1 ? position_ : position_++]; }
    bool atWord(std::string_view word) const { return peek().kind == Token::Kind::word && peek().text == word; }

    [[noreturn]] void unexpected() const {
        const Token& t = peek();
        if (t.kind == Token::Kind::end) throw SyntaxError("unexpected end of requirement");
        std::string shown = t.kind == Token::Kind::string ? "\"" + t.text + "\"" : t.text;
        if (shown.empty()) shown = std::string(1, "()[]!="[static_cast<int>(t.kind) - 2]);
        throw SyntaxError("unexpected '" + shown + "' at offset " + std::to_string(t.offset));
    }

    void expect(Token::Kind kind) {
        if (peek().kind != kind) unexpected();
        next();
    }

    void expectWord(std::string_view word) {
        if (!atWord(word)) unexpected();
        next();
    }

    int add(Node node) {
        nodes_.push_back(std::move(node));
        return static_cast<int>(nodes_.size()) - 1;
    }

    int chain(Node::Kind kind, std::string_view keyword, int depth, int (Parser::*operand)(int)) {
        const int first = (this->*operand)(depth);
        if (!atWord(keyword)) return first;
        Node node{kind, {}, {}, {first}};
        while (atWord(keyword)) {
            next();
            node.children.push_back((this->*operand)(depth));
        }
        return add(std::move(node));
    }

    int disjunction(int depth) { return chain(Node::Kind::disjunction, "or", depth, &Parser::conjunction); }
    int conjunction(int depth) { return chain(Node::Kind::conjunction, "and", depth, &Parser::unary); }

    int unary(int depth) {
        if (peek().kind == Token::Kind::bang || peek().kind == Token::Kind::open) {
            if (depth >= kMaximumNesting) throw SyntaxError("requirement nested too deeply");
            if (peek().kind == Token::Kind::bang) {
                next();
                const int operand = unary(depth + 1);
                return add(Node{Node::Kind::negation, {}, {}, {operand}});
            }
            next();
            const int inner = disjunction(depth + 1);
            expect(Token::Kind::close);
            return inner;
        }
        return term();
    }

    std::string stringValue() {
        const Token& t = peek();
        if (t.kind == Token::Kind::string || (t.kind == Token::Kind::word && !isKeyword(t.text))) {
            return next().text;
        }
        unexpected();
    }

    int term() {
        if (atWord("anchor")) {
            next();
            expectWord("apple");
            if (atWord("generic")) {
                next();
                return add(Node{Node::Kind::anchorAppleGeneric, {}, {}, {}});
            }
            return add(Node{Node::Kind::anchorApple, {}, {}, {}});
        }
        if (atWord("identifier")) {
            next();
            if (peek().kind == Token::Kind::equals) next();
            return add(Node{Node::Kind::identifier, {}, stringValue(), {}});
        }
        if (atWord("certificate") || atWord("cert")) {
            next();
            const std::size_t position = certificatePosition();
            expect(Token::Kind::openBracket);
            constexpr std::string_view subjectPrefix = "subject.";
            constexpr std::string_view fieldPrefix = "field.";
            const Token& field = peek();
            if (field.kind != Token::Kind::word) unexpected();
            if (field.text.size() > fieldPrefix.size() && field.text.starts_with(fieldPrefix)) {
                std::string oid = next().text.substr(fieldPrefix.size());
                if (!isObjectIdentifier(oid)) throw SyntaxError("invalid object identifier " + oid);
                expect(Token::Kind::closeBracket);
                expectWord("exists");
                Node node{Node::Kind::certificateField, std::move(oid), {}, {}};
                node.position = position;
                return add(std::move(node));
            }
            if (field.text.size() <= subjectPrefix.size() || !field.text.starts_with(subjectPrefix)) unexpected();
            if (position != 0) throw SyntaxError("only the leaf certificate's subject is supported");
            std::string attribute = next().text.substr(subjectPrefix.size());
            for (const char c : attribute) {
                if (std::isalpha(static_cast<unsigned char>(c)) == 0) {
                    throw SyntaxError("unsupported certificate field subject." + attribute);
                }
            }
            expect(Token::Kind::closeBracket);
            expect(Token::Kind::equals);
            return add(Node{Node::Kind::leafSubject, std::move(attribute), stringValue(), {}});
        }
        unexpected();
    }

    // `leaf` or a position in the chain counted from the leaf (0).
    std::size_t certificatePosition() {
        if (atWord("leaf")) {
            next();
            return 0;
        }
        const Token& t = peek();
        if (t.kind != Token::Kind::word || t.text.empty() || t.text.size() > 2 ||
            t.text.find_first_not_of("0123456789") != std::string::npos) {
            unexpected();
        }
        const std::size_t position = std::stoul(next().text);
        if (position > kMaximumCertificatePosition) throw SyntaxError("certificate position out of range");
        return position;
    }

    std::vector<Token> tokens_;
    std::size_t position_ = 0;
    std::vector<Node> nodes_;
};

bool evaluate(const std::vector<Node>& nodes, int index, const SigningInformation& signature) {
    const Node& node = nodes[static_cast<std::size_t>(index)];
    switch (node.kind) {
        case Node::Kind::anchorApple:
            return signature.anchor == SigningInformation::Anchor::apple;
        case Node::Kind::anchorAppleGeneric:
            return signature.anchor != SigningInformation::Anchor::none;
        case Node::Kind::identifier:
            return signature.identifier == node.value;
        case Node::Kind::leafSubject: {
            const auto it = signature.leafSubject.find(node.attribute);
            return it != signature.leafSubject.end() && it->second == node.value;
        }
        case Node::Kind::certificateField: {
            if (node.position >= signature.certificateFields.size()) return false;
            const auto& fields = signature.certificateFields[node.position];
            return std::find(fields.begin(), fields.end(), node.attribute) != fields.end();
        }
        case Node::Kind::negation:
            return !evaluate(nodes, node.children.front(), signature);
        case Node::Kind::conjunction:
            for (const int child : node.children) {
                if (!evaluate(nodes, child, signature)) return false;
            }
            return true;
        case Node::Kind::disjunction:
            for (const int child : node.children) {
                if (evaluate(nodes, child, signature)) return true;
            }
            return false;
    }
    return false;
}

}  // namespace

CodeRequirement::CodeRequirement(std::string text, std::vector<Node> nodes)
    : text_(std::move(text)), nodes_(std::move(nodes)) {}

CodeRequirement::~CodeRequirement() = default;

CodeRequirement::Compilation CodeRequirement::create(std::string_view text) {
    Compilation result;
    try {
        std::vector<Node> nodes = Parser(tokenize(text)).parse();
        result.requirement.reset(new CodeRequirement(std::string(text), std::move(nodes)));
    } catch (const SyntaxError& e) {
        result.status = errSecCSReqInvalid;
        result.errorDetail = e.what();
    }
    return result;
}

bool CodeRequirement::isSatisfiedBy(const SigningInformation& signature) const {
    return evaluate(nodes_, static_cast<int>(nodes_.size()) - 1, signature);
}

OSStatus checkValidity(const CodeIdentity& code, const CodeRequirement& requirement) {
    if (!code.signature) return errSecCSUnsigned;
    return requirement.isSatisfiedBy(*code.signature) ? errSecSuccess : errSecCSReqFailed;
}

std::optional<std::string> copyErrorMessageString(OSStatus status) {
    switch (status) {
        case errSecSuccess:
            return "No error.";
        case errSecParam:
            return "One or more parameters passed to a function were not valid.";
        case errSecCSStaticCodeNotFound:
            return "cannot find code object on disk";
        case errSecCSInvalidAttributeValues:
            return "given attribute values are invalid";
        case errSecCSNoSuchCode:
            return "host has no guest with the requested attributes";
        case errSecCSUnsigned:
            return "code object is not signed at all";
        case errSecCSReqInvalid:
            return "invalid or corrupted code requirement(s)";
        case errSecCSReqFailed:
            return "code failed to satisfy specified code requirement(s)";
        default:
            return std::nullopt;
    }
}

}  // namespace tarvelon::platform::security
