/*
 * Holds the steps of reading FHIR text that do not depend on JSON or XML: decoding marked text to
 * UTF-8, making the object for a resource, choice or array item, checking and storing primitive
 * values, and keeping content that has no member. Objects are made through the library passed in,
 * start reading with BeginReading and are then put in their member or handed back. Malformed
 * encodings are raised as errors, while an unknown type or a bad primitive is handed back through
 * a result or out parameter, so the caller decides what to report. The checks that definitions are
 * loaded ask the global library instead, and belong before work on an object starts.
 */
#include "mvFHIRReading.h"

#include "mvFHIRLexical.h"
#include "mvJSONTape.h"

namespace mv::detail {

namespace {

// The version and vendor under which a target's nested types are looked up.
TMVFHIRVersion LookupVersion(const TMVFHIRObject& AOwner) {
    // The definition's version goes before the object's own, which serves for an owner of unknown
    // type, since that has no definition.
    auto* type = FHIRDefinitionOf(AOwner.TypeObject());
    return type ? type->Info().Version : AOwner.FHIRVersion();
}

// Makes the same choice as LookupVersion, so version and vendor come from one source. The result
// is a reference, so use it while the owner and its definition still exist.
const std::string& LookupVendor(const TMVFHIRObject& AOwner) {
    auto* type = FHIRDefinitionOf(AOwner.TypeObject());
    return type ? *type->Info().Vendor : AOwner.FHIRTypeVendor();
}

}  // namespace

std::string ShowNulBytes(std::string_view AText) {
    std::string text;
    text.reserve(AText.size());
    // Copies the run up to the next NUL, then writes six visible characters in its place. After a
    // NUL at the very end, at equals the size, which substr accepts, and the last append adds
    // nothing.
    for (std::size_t at = 0;;) {
        const std::size_t nul = AText.find('\0', at);
        text.append(AText.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
        if (nul == std::string_view::npos) return text;
        text += "\\u0000";
        at = nul + 1;
    }
}

std::string TReadPath::Text() const {
    // The links run from the innermost step outwards, so they are collected first and then walked
    // backwards. With root "Bundle" and the steps entry and 3, the list is [3, entry] and the text
    // becomes "Bundle.entry[3]".
    std::vector<const TPathStep*> steps;
    for (const TPathStep* step = FLast; step; step = step->FAbove) steps.push_back(step);
    std::string text = FRoot;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        if ((*step)->FIsIndex) {
            text += '[';
            text += std::to_string((*step)->FIndex);
            text += ']';
        } else {
            text += '.';
            // A name read may hold a NUL, which the path shows as \u0000.
            if ((*step)->FName.find('\0') == std::string_view::npos)
                text += (*step)->FName;
            else
                text += ShowNulBytes((*step)->FName);
        }
    }
    return text;
}

TMVFHIRDefinition* ResourceDefinition(const TMVFHIRLibraryHelper& ALibrary, const std::string& AName,
                                      TMVFHIRVersion AVersion, const std::string& AVendor) {
    TMVFHIRDefinition* definition = ALibrary.GetType(AName, AVersion, AVendor);
    // A registered type that is not a resource gives nullptr just as an unknown name does. A
    // caller that must tell them apart asks GetType again, as ReportResourceType does.
    return definition && definition->Info().DefType == 'R' ? definition : nullptr;
}

void RaiseKindError(const std::string& APath, TMVValueType AKind) {
    static const char* const kNames[] = {"vtString", "vtInteger", "vtFloat", "vtObject",
                                         "vtArray",  "vtBoolean", "vtNull",  "vtDateTime"};
    // The table is indexed by the kind's own number, so its names must stay in the order of
    // TMVValueType. A number outside the range takes the last name instead of reading past the
    // table.
    const int index = AKind >= vtString && AKind <= vtDateTime ? AKind : vtDateTime;
    throw EMVFHIRReaderError(APath, std::string("Error Message : ") + kNames[index]);
}

std::unique_ptr<TMVFHIRObject> NewImplementedObject(TMVFHIRLibraryHelper& ALibrary, TMVFHIRDefinition* ADefinition) {
    std::unique_ptr<TMVValue> created = ALibrary.CreateValue(ADefinition);
    TMVFHIRObject* object = FHIRObjectOf(created.get());
    // On this return created still owns the value and frees it. Ownership is released only once
    // the cast has succeeded, and is taken up again at once by a pointer of the FHIR type.
    if (!object) return nullptr;
    created.release();
    std::unique_ptr<TMVFHIRObject> result(object);
    BeginReading(result.get());
    return result;
}

TMVFHIRObject* ResolveChoice(TMVFHIRLibraryHelper& ALibrary, TMVPair& AMember, TMVFHIRObject& APlaceholder,
                             TMVFHIRDefinition* AChoice, TMVFHIRDefinition* AAlternative) {
    std::unique_ptr<TMVFHIRObject> chosen = NewImplementedObject(ALibrary, AAlternative);
    // Nothing has been changed yet, so on nullptr the member still holds its placeholder.
    if (!chosen) return nullptr;
    chosen->set_ChoiceType(AChoice);
    // Copy this before set_Value, which puts the new object in the placeholder's place;
    // APlaceholder should not be used after that. The returned pointer does not own the object,
    // the member does.
    chosen->set_ItemDefinition(APlaceholder.ItemDefinition());
    TMVFHIRObject* placed = chosen.get();
    AMember.set_Value(std::move(chosen));
    return placed;
}

TMVFHIRObject* SettleResourceMember(TMVFHIRLibraryHelper& ALibrary, TMVPair& AMember, TMVFHIRObject& ACurrent,
                                    std::string ATypeName, const TMVFHIRObject& AOwner, bool& AKnown) {
    if (ATypeName.empty()) ATypeName = "Resource";
    const TMVFHIRVersion version = LookupVersion(AOwner);
    const std::string& vendor = LookupVendor(AOwner);
    TMVFHIRDefinition* definition = ResourceDefinition(ALibrary, ATypeName, version, vendor);
    // AKnown tells whether the type has a definition, not whether an object could be made from it.
    // It therefore stays true when the factory gives no FHIR object and the current value is kept.
    AKnown = definition != nullptr;
    std::unique_ptr<TMVFHIRObject> resource = definition ? NewImplementedObject(ALibrary, definition) : nullptr;
    // An unknown type gets a bare object that still carries the type name, version and vendor, so
    // its content has somewhere to be kept.
    if (!definition) resource = std::make_unique<TMVFHIRObject>(ATypeName, version, vendor);
    if (!resource) {
        // The type is registered but makes no FHIR object, so reading goes on in the value already
        // there, which must be begun like a new one.
        BeginReading(&ACurrent);
        return &ACurrent;
    }
    // Without the member definition, IsResourceMember would no longer recognise the new object as
    // sitting in a resource member. It is read from ACurrent before set_Value replaces that
    // object, and the caller must go on with the returned pointer.
    resource->set_ItemDefinition(ACurrent.ItemDefinition());
    TMVFHIRObject* placed = resource.get();
    AMember.set_Value(std::move(resource));
    return placed;
}

}  // namespace mv::detail

namespace mv::detail {

// The array counterpart of SettleResourceMember: version and vendor come from the array's element
// type instead of an owner. The item is not added to the array here; the caller receives
// ownership.
std::unique_ptr<TMVValue> NewResourceItem(TMVFHIRLibraryHelper& ALibrary, TMVFHIRArray& AArray,
                                          std::string ATypeName, bool& AKnown) {
    AKnown = true;
    if (ATypeName.empty()) ATypeName = "Resource";
    TMVFHIRDefinition* elementType = FHIRDefinitionOf(AArray.TypeObject());
    // Without an element definition there is no release to look the name up in, so the array makes
    // its own kind of item and AKnown stays true.
    if (!elementType) return AArray.NewItem();
    const TMVFHIRDefinitionInfo& elementInfo = elementType->Info();
    TMVFHIRDefinition* definition = ResourceDefinition(ALibrary, ATypeName, elementInfo.Version, *elementInfo.Vendor);
    AKnown = definition != nullptr;
    std::unique_ptr<TMVFHIRObject> resource =
        definition ? NewImplementedObject(ALibrary, definition)
                   : std::make_unique<TMVFHIRObject>(ATypeName, elementInfo.Version, *elementInfo.Vendor);
    if (!resource) return AArray.NewItem();
    // Gives the item the array's member definition, which IsResourceMember and IsHeldResource
    // later read from the item itself.
    resource->set_ItemDefinition(AArray.ItemDefinition());
    return resource;
}

}  // namespace mv::detail

namespace mv::detail {

namespace {

// Keeps a long value from filling the message: 60 bytes are shown whole, while 61 bytes show the
// first 60 followed by an ellipsis.
std::string Quoted(const std::string& AText) { return "\"" + AText.substr(0, 60) + (AText.size() > 60 ? "...\"" : "\""); }

[[noreturn]] void RaiseEncodingError(const char* AEncoding, std::size_t AOffset) {
    throw EMVFHIRReaderError("malformed " + std::string(AEncoding) + " text at byte " + std::to_string(AOffset));
}

// The whole characters at the start of AText into AOut; the bytes they took.
std::size_t DecodeUTF16(std::string_view AText, bool ABigEndian, std::uint64_t AOffset, std::string& AOut) {
    // Needs i + 1 to be inside the text, which both uses check first. The casts to unsigned char
    // keep bytes from 0x80 up from being sign-extended into the unit.
    auto unitAt = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(AText[i]), b = static_cast<unsigned char>(AText[i + 1]);
        return static_cast<char32_t>(ABigEndian ? (a << 8) | b : (b << 8) | a);
    };
    std::size_t i = 0;
    // A single byte left at the end is not consumed, so the returned count shows the caller that a
    // character is incomplete.
    for (; i + 1 < AText.size(); i += 2) {
        char32_t unit = unitAt(i);
        // A low surrogate can only follow a high one, and a proper pair is consumed together
        // below, so one met here stands alone.
        if (unit >= 0xDC00 && unit <= 0xDFFF) RaiseEncodingError("UTF-16", AOffset + i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Stops with i still on the first half, so the count leaves out the whole pair and the
            // caller can give it again with the bytes that follow.
            if (i + 3 >= AText.size()) break;  // its second half is still to come
            const char32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) RaiseEncodingError("UTF-16", AOffset + i);
            // Joins ten bits from each half. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600. The extra i += 2 and the loop's own step together pass the four bytes.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        AppendUTF8(AOut, unit);
    }
    return i;
}

std::size_t DecodeUTF32(std::string_view AText, bool ABigEndian, std::uint64_t AOffset, std::string& AOut) {
    std::size_t i = 0;
    for (; i + 3 < AText.size(); i += 4) {
        char32_t unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Takes the most significant byte first in either order: little-endian text is read
            // from byte 3 down to byte 0, so 41 00 00 00 gives 0x41.
            const auto byte = static_cast<unsigned char>(AText[i + (ABigEndian ? k : 3 - k)]);
            unit = (unit << 8) | byte;
        }
        // Surrogates are halves of UTF-16 pairs and not characters, so UTF-32 may not hold them,
        // nor anything above 0x10FFFF.
        if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) RaiseEncodingError("UTF-32", AOffset + i);
        AppendUTF8(AOut, unit);
    }
    return i;
}

}  // namespace

void StorePrimitiveValue(TMVFHIRObject& APrimitive, TPrimitiveValue&& AValue) {
    // The object must have its type before its value is stored, and BeginReading does nothing when
    // that was done earlier.
    BeginReading(&APrimitive);
    TPrimitive* primitive = PrimitiveOf(&APrimitive);
    // std::move is only a cast here. When KeepValueInline returns false the switch below still
    // reads AValue, so it must leave the value intact in that case.
    if (primitive && primitive->KeepValueInline(std::move(AValue))) return;
    switch (AValue.Kind) {
        case vtInteger: APrimitive.SetInteger("value", AValue.Integer); break;
        case vtBoolean: APrimitive.SetBoolean("value", AValue.Boolean); break;
        case vtFloat: APrimitive.SetObject("value", std::make_unique<TMVValueFloat>(AValue.Float, AValue.Text)); break;
        // Kinds without a case of their own, dates among them, are stored as their text.
        default: APrimitive.SetString("value", AValue.Text); break;
    }
}

bool PrimitiveFromText(TMVValueType AKind, const std::string& AText, TPrimitiveValue& AValue, std::string& AReason) {
    // Kind and text are filled in before the check, so after a false result AValue is partly set
    // and should not be stored.
    AValue.Kind = AKind;
    AValue.Text = AText;
    switch (AKind) {
        case vtBoolean:
            if (AText != "true" && AText != "false") {
                AReason = Quoted(AText) + " is not a boolean (true or false)";
                return false;
            }
            AValue.Boolean = AText == "true";
            return true;
        case vtInteger:
            // FHIR's integer syntax has no '+' and no leading zero ("05").
            try {
                // The syntax is tested before the conversion. A number that ParseInt32 refuses
                // raises EConvertError, which ends in the same reason as bad syntax.
                if (IsIntegerText(AText)) {
                    AValue.Integer = ParseInt32(AText);
                    return true;
                }
            } catch (const EConvertError&) {
            }
            AReason = Quoted(AText) + " is not an integer (32-bit)";
            return false;
        case vtFloat:
            try {
                // Uses JSON's number syntax for XML text as well, so both formats accept the same
                // decimals.
                if (IsJSONNumberText(AText)) {
                    AValue.Float = ParseInvariantFloat(AText);
                    return true;
                }
            } catch (const EConvertError&) {
            }
            AReason = Quoted(AText) + " is not a decimal";
            return false;
        // Strings and dates pass with their text as it is; AReason is left alone.
        default:
            return true;
    }
}

// The scan stops at the first field of that name. The view points at text held elsewhere, so it
// should not be kept beyond the item.
std::string_view ItemText(const TMVTypedObject* AItem, std::string_view AField) {
    if (!AItem) return {};
    for (const auto& pair : AItem->StoredPairs())
        if (pair->Name() == AField) return StringValueText(pair->Value());
    return {};
}

bool IsResourceMember(const TMVValue& AValue) {
    const TMVTypedObject* item = AValue.ItemDefinition();
    if (!item) return false;
    // From the last field: a definition's items hold "choicetype" last.
    const TMVPairView fields = item->StoredPairs();
    // Testing i before lowering it ends the loop at index 0 without wrapping and skips it for an
    // item without fields. The first match from the end decides, whatever its value.
    for (std::size_t i = fields.size(); i-- > 0;)
        if (fields[i]->Name() == "choicetype") return StringValueText(fields[i]->Value()) == "R";
    return false;
}

bool IsHeldResource(const TMVFHIRObject& AObject) {
    const TMVFHIRDefinition* type = FHIRDefinitionOf(AObject.TypeObject());
    if (!type || type->Info().DefType != 'R' || !IsResourceMember(AObject)) return false;
    // A Patient in a member declared as Resource differs in name and counts as held. An object
    // whose name equals the declared one is the placeholder.
    return *type->Info().Name != ItemText(AObject.ItemDefinition(), "typename");
}

bool IsWritten(const TMVValue& AValue) {
    // A null value may still have to be written. For an entry whose resource is an empty Patient,
    // the entry is not a held resource itself, but the walk through its pairs reaches the Patient,
    // which is, and true comes back up.
    if (!AValue.IsNull()) return true;
    if (const TMVFHIRObject* object = FHIRObjectOf(&AValue)) {
        if (IsHeldResource(*object)) return true;
        for (const TMVPair* pair : object->StoredPairs())
            if (pair->Value() && IsWritten(*pair->Value())) return true;
    } else if (const TMVFHIRArray* array = FHIRArrayOf(&AValue)) {
        for (const auto& item : array->List())
            if (item && IsWritten(*item)) return true;
    }
    return false;
}

const std::string* ChoiceAlternativeName(const TMVValue& AValue) {
    const TMVFHIRObject* object = FHIRObjectOf(&AValue);
    if (!object || !object->ChoiceType() || !object->TypeObject()) return nullptr;
    // The value's type, else the nearest base type that is an alternative: a
    // SimpleQuantity is written as the Quantity alternative.
    for (const TMVType* type = object->TypeObject(); type; type = type->BaseType()) {
        const TMVFHIRDefinition* definition = FHIRDefinitionOf(type);
        // Declared outside the conditional so that typeName can point at it for the rest of this
        // pass. The pointer returned is to the alternative's name in the choice definition, never
        // to this local.
        std::string plainName;
        const std::string* typeName = definition ? definition->Info().Name : &(plainName = type->Name());
        for (const TMVFHIRMemberInfo& alternative : object->ChoiceType()->Members())
            if (alternative.TypeName == *typeName) return &alternative.Name;
    }
    return nullptr;
}

const char* KindText(TMVValueType AKind) {
    switch (AKind) {
        case vtString: return "a string";
        case vtInteger: return "an integer";
        case vtFloat: return "a decimal number";
        case vtObject: return "an object";
        case vtArray: return "an array";
        case vtBoolean: return "a boolean";
        case vtNull: return "null";
        case vtDateTime: return "a date";
    }
    // Reached only by a number that is none of the listed kinds.
    return "a value";
}

void KeepUnknown(TMVFHIRObject& ATarget, const std::string& AName, TMVFHIRFormat AFormat, std::string_view AText,
                 TMVPair*& AAnchor) {
    // Only direct neighbours are joined: foo, foo becomes one kept member with both texts, while
    // foo, bar, foo stays three, because bar is the anchor by then. JSON content is not joined.
    if (AAnchor && AAnchor->Name() == AName && AFormat == ffmtXML) {
        auto* content = dynamic_cast<TMVFHIRUnknownContent*>(AAnchor->Value());
        if (content && content->Format() == ffmtXML) {
            content->AppendText(AText);
            return;
        }
    }
    auto kept = std::make_unique<TMVPair>(AName, std::make_unique<TMVFHIRUnknownContent>(AFormat, std::string(AText)));
    // The old anchor is needed for the insertion and the new address must be taken before kept is
    // moved from, so both are saved first. The pair then belongs to ATarget, and AAnchor merely
    // points at it.
    TMVPair* anchor = AAnchor;
    AAnchor = kept.get();
    ATarget.InsertAfter(anchor, std::move(kept));
}

bool IsSecondAlternative(TMVFHIRObject& ATarget, const std::string& AName) {
    for (const auto& pair : ATarget.StoredPairs()) {
        auto* chosen = FHIRObjectOf(pair->Value());
        // The pair keeps the choice's base name, so a settled "value" is a prefix of
        // "valueInteger". The prefix is only a quick filter: "valueFoo" passes it too, but matches
        // no alternative below.
        if (!chosen || !chosen->ChoiceType() || !std::string_view(AName).starts_with(pair->Name())) continue;
        for (const TMVFHIRMemberInfo& alternative : chosen->ChoiceType()->Members())
            if (alternative.Name == AName) return true;
    }
    return false;
}

std::string UnknownMemberMessage(TMVFHIRObject& ATarget, const std::string& AName) {
    return IsSecondAlternative(ATarget, AName) ? "a second alternative of a choice, left out" : "unknown element";
}

std::string UnknownResourceTypeMessage(const std::string& AName) {
    return "unknown resource type \"" + AName + "\"";
}

bool CarriesResourceType(const TMVFHIRObject& ATarget) {
    TMVFHIRDefinition* type = FHIRDefinitionOf(ATarget.TypeObject());
    // An object without a definition has no member list that could claim the name, so it is taken
    // as the type marker.
    return !type || type->Info().DefType == 'R';
}

bool DefinesMember(const TMVFHIRObject& ATarget, const std::string& AName) {
    TMVFHIRDefinition* type = FHIRDefinitionOf(ATarget.TypeObject());
    // False for an object of unknown type, which has no layout to search.
    return type && type->Layout().Find(AName);
}

namespace {

// Whether any definitions of the release are registered (Element is defined
// in every release).
bool ReleaseLoaded(TMVFHIRVersion AVersion) {
    return GlobalFHIRLibrary()->GetType("Element", AVersion, "") != nullptr;
}

std::string LoadAdvice(TMVFHIRVersion AVersion) {
    // The advice depends on whether loading could help at all. Below, a version other than fverR4
    // is spelled fverSTU3, so a further release with a library needs its own name there.
    if (!TMVFHIRLibraryHelper::HasLibrary(AVersion))
        return "there is no definitions library for it (LoadDefaultLibrary() loads STU3 or R4)";
    return "load them first: GlobalFHIRLibrary()->LoadDefaultLibrary(" +
           std::string(AVersion == fverR4 ? "fverR4" : "fverSTU3") + ")";
}

}  // namespace

void CheckDefinitionLoaded(const TMVFHIRObject& AObject, const char* AAction) {
    // An object without a release is a plain object, and one of a loaded
    // release without a definition is of an unknown type (its content kept).
    const TMVFHIRVersion version = AObject.FHIRVersion();
    if (AObject.TypeObject() || version == fverUnknown) return;
    const std::string release = FHIRVersionName(version);
    // Tested before the lookup of the type: with nothing loaded that lookup would fail as well,
    // and the object would pass for one of an unknown type.
    if (!ReleaseLoaded(version))
        throw EMVError("cannot " + std::string(AAction) + " the " + AObject.TypeName() +
                       ": no definitions of FHIR " + release + " are loaded; " + LoadAdvice(version) +
                       ", then make the object");
    // The type can be found now although the object has none, so the object is older than the
    // definitions. When it is not found either, the type is truly unknown and the object is
    // accepted.
    if (GlobalFHIRLibrary()->GetType(AObject.TypeName(), version, AObject.FHIRTypeVendor()))
        throw EMVError("cannot " + std::string(AAction) + " the " + AObject.TypeName() +
                       ": it was made before the definitions of FHIR " + release +
                       " were loaded (LoadDefaultLibrary()); make it again");
}

void CheckReleaseLoaded(TMVFHIRVersion AVersion, const std::string& ATypeName) {
    // A read without a stated release has nothing to check. An empty type name is worded as
    // "resource" in the message.
    if (AVersion == fverUnknown || ReleaseLoaded(AVersion)) return;
    throw EMVError("cannot read the " + (ATypeName.empty() ? std::string("resource") : ATypeName) +
                   ": no definitions of FHIR " + FHIRVersionName(AVersion) + " are loaded; " +
                   LoadAdvice(AVersion));
}

TTextEncoding ByteOrderMarkOf(std::string_view AText, std::size_t& AMarkSize) {
    AMarkSize = 4;
    // The four-byte marks must be tested first, because FF FE, the UTF-16LE mark, also begins the
    // UTF-32LE one. The lengths are given since the literals hold NUL bytes. A caller reading in
    // pieces should pass at least four bytes when the text has them, or the two marks cannot be
    // told apart.
    if (AText.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return TTextEncoding::UTF32LE;
    if (AText.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return TTextEncoding::UTF32BE;
    AMarkSize = 2;
    if (AText.starts_with("\xFF\xFE")) return TTextEncoding::UTF16LE;
    if (AText.starts_with("\xFE\xFF")) return TTextEncoding::UTF16BE;
    AMarkSize = AText.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    return TTextEncoding::UTF8;
}

std::size_t DecodeWholeCharacters(std::string_view AText, TTextEncoding AEncoding, std::uint64_t AOffset,
                                  std::string& AOut) {
    switch (AEncoding) {
        case TTextEncoding::UTF16LE: return DecodeUTF16(AText, false, AOffset, AOut);
        case TTextEncoding::UTF16BE: return DecodeUTF16(AText, true, AOffset, AOut);
        case TTextEncoding::UTF32LE: return DecodeUTF32(AText, false, AOffset, AOut);
        case TTextEncoding::UTF32BE: return DecodeUTF32(AText, true, AOffset, AOut);
        case TTextEncoding::UTF8: break;
    }
    // UTF-8 is taken whole, even when the piece ends inside a character, so the count equals the
    // size.
    AOut.append(AText);
    return AText.size();
}

void RaiseCutCharacter(TTextEncoding AEncoding, std::uint64_t AOffset) {
    // Meant for the wide encodings only; UTF8 passed here would be named UTF-32.
    RaiseEncodingError(AEncoding == TTextEncoding::UTF16LE || AEncoding == TTextEncoding::UTF16BE ? "UTF-16" : "UTF-32",
                       AOffset);
}

std::string_view DecodeByteOrderMark(std::string_view AText, std::string& AStorage) {
    std::size_t start = 0;
    const TTextEncoding encoding = ByteOrderMarkOf(AText, start);
    if (encoding == TTextEncoding::UTF8) {
        // The check runs behind the mark, so the mark's length is added back for the error: a bad
        // byte at 5 after a three-byte mark is reported as byte 8.
        const std::size_t invalid = FirstInvalidUTF8(AText.substr(start));
        if (invalid != std::string_view::npos) RaiseEncodingError("UTF-8", start + invalid);
        // This view is into AText, while the one returned at the end is into AStorage, so the
        // caller must keep both alive and unchanged while using the result.
        return AText.substr(start);
    }
    AStorage.clear();
    // Only a first guess, exact for UTF-16 text of plain ASCII; the string grows when more is
    // needed.
    AStorage.reserve(AText.size() / 2);
    const std::size_t used = start + DecodeWholeCharacters(AText.substr(start), encoding, start, AStorage);
    // The whole text is present here, so bytes left over are an error and not a wait for more.
    // With a two-byte mark and five bytes of UTF-16, used is 6 of 7 and the error names byte 6.
    if (used != AText.size()) RaiseCutCharacter(encoding, used);
    return AStorage;
}

}  // namespace mv::detail

namespace mv {

void TMVFHIRLibraryHelper::ReportResourceType(const std::string& AName, TMVFHIRVersion AVersion,
                                              const std::string& AVendor, TMVFHIRReadLog& ALog) const {
    // A registered resource type is not reported. Otherwise the second lookup separates a known
    // type of another sort, such as a data type, from a name that is not registered at all.
    if (detail::ResourceDefinition(*this, AName, AVersion, AVendor)) return;
    ALog.Report(AName, GetType(AName, AVersion, AVendor)
                           ? "\"" + AName + "\" is not a resource type"
                           : detail::UnknownResourceTypeMessage(AName) + " (its content is kept as it is)");
}

}  // namespace mv
