// The English texts of the edit schemas, which AI clients read to learn each
// operation. Each is one UTF-8 raw string; lines are joined by a line feed.
#pragma once

#include <string_view>

namespace lumetto::schema_texts {

// The whole EditOp union and its 34 kinds.
inline constexpr std::string_view kEditOpText =
    R"txt(One adjustment. Amounts are -100..100 with 0 meaning "no change".

Adjustments are applied in a fixed order whatever order they were requested in:
white balance, exposure, highlights/shadows/whites/blacks, tone curve, contrast, per-color
(HSL), saturation/vibrance, fade, split toning, noise reduction, sharpening, the vignette,
and finally grain. Rotate, flip, straighten and crop come before all of them.)txt";

// Stops are powers of two: +1 doubles the light, -1 halves it and +3 gives eight times as much.
// The test for the exposure variant repeats this text word for word, including the line break, so
// both must change together.
inline constexpr std::string_view kExposureText =
    R"txt(Overall brightness in stops. +1 doubles the light. Range -3..3. Moves everything,
so bright skies clip quickly; prefer shadows/highlights when only one end is off.)txt";

inline constexpr std::string_view kContrastText =
    R"txt(Difference between dark and bright areas. Range -100..100.)txt";

// The scale is not symmetric in effect: -100 is a fixed end point, no color at all, and 0 means no
// change.
inline constexpr std::string_view kSaturationText =
    R"txt(Intensity of all colors. -100 is black and white. Range -100..100.)txt";

inline constexpr std::string_view kVibranceText =
    R"txt(Like saturation but protects already-vivid colors and skin. Range -100..100.)txt";

// Together with the tint text this covers white balance on two axes, blue to orange here and green
// to magenta there. Clients choose the sign from these words, so they have to agree with the
// direction the edit takes.
inline constexpr std::string_view kTemperatureText =
    R"txt(White balance: negative is cooler (blue), positive is warmer (orange). Range -100..100.)txt";

inline constexpr std::string_view kTintText =
    R"txt(White balance: negative is greener, positive is more magenta. Range -100..100.)txt";

inline constexpr std::string_view kHighlightsText =
    R"txt(Bright areas only. Negative brings back detail in a washed-out sky or window;
positive makes bright areas glow. Range -100..100.)txt";

inline constexpr std::string_view kShadowsText =
    R"txt(Dark areas only. Positive opens up a backlit subject or dark foreground without
touching the sky; negative deepens them. Range -100..100.)txt";

inline constexpr std::string_view kWhitesText =
    R"txt(The very brightest tones. Positive gives a clean, bright white point; negative
softens it. Range -100..100.)txt";

inline constexpr std::string_view kBlacksText =
    R"txt(The very darkest tones. Negative gives deep, rich blacks and removes haze;
positive gives a faded, matte look. Range -100..100.)txt";

// The number of points and the increasing inputs are rules given in words; the schema itself fixes
// each point to two numbers. In the example, input 0.25 drops to 0.2 and 0.75 rises to 0.8, so the
// middle has a slope of 0.6 / 0.5 = 1.2, which is the added contrast. The same curve is among the
// ops the validator test accepts.
inline constexpr std::string_view kToneCurveText =
    R"txt(A custom brightness curve through 2 to 8 `[input, output]` points, each 0..1 with
inputs increasing. `[[0,0],[0.25,0.2],[0.75,0.8],[1,1]]` is a gentle S-curve that adds
punch. An empty list removes the curve.)txt";

// `band` is the one required field, and the three amounts may be left out when reading. The blue
// luminance example is therefore a complete op with two fields besides the tag.
inline constexpr std::string_view kHslText =
    R"txt(Changes one family of colors and leaves the rest: `hue` shifts it toward its
neighbors, `saturation` mutes or intensifies it, `luminance` darkens or brightens it.
Each -100..100. For example blue luminance -30 deepens a pale sky, orange luminance
+15 brightens skin. One entry per band; all zeros removes it.)txt";

// `amount` is required, so a midpoint alone is rejected; the validator test has that case.
inline constexpr std::string_view kVignetteText =
    R"txt(Darkens (negative) or lightens (positive) the corners to draw the eye to the middle.
`amount` -100..100; `midpoint` 0..100 is how far from the center it starts (default 50).)txt";

// The radius counts pixels of the full-size photo, which is why the preview shows less: in a
// preview at a quarter of the width, a radius of 2 covers half a pixel.
inline constexpr std::string_view kSharpenText =
    R"txt(Makes edges and fine texture crisper. `amount` 0..100: 20-40 suits most photos, and too
much gives halos and gritty skin. `radius` 0.5..3 is the width of the edge in pixels of
the full-size photo (default 1): small for fine detail, larger for a slightly soft
photo. It cannot rescue a blurred or out-of-focus shot. The effect is subtle in the
preview and stronger in the full-size export.)txt";

inline constexpr std::string_view kDenoiseText =
    R"txt(Smooths the grain and colored speckle of photos taken in low light at high ISO.
`amount` 0..100. Colored speckle goes first and costs nothing; above 50 fine texture
such as hair and fabric starts to look waxy.)txt";

// The Korean word makes the file's encoding matter. The JSON library throws by default when it
// prints a string that is not valid UTF-8, so saving this file in another encoding would break the
// published document.
inline constexpr std::string_view kGlowText =
    R"txt(A soft, luminous glow over the whole picture (the app calls it 소프트): bright areas
bloom gently and fine texture softens a little. `amount` 0..100; 20-40 is flattering for
portraits and food, more gets dreamy. It does not brighten the photo by itself; pair it
with a little exposure if needed.)txt";

inline constexpr std::string_view kSkinSoftenText =
    R"txt(뽀샤시, beauty-camera skin: the skin of the people in the photo becomes smoother and a
little brighter while edges (eyes, lips, hair, outlines) stay sharp. People are found
on the device; a photo of no one is left as it is. Where people cannot be looked for,
every skin-colored area is softened. `amount` 0..100; 30-50 is natural, more looks
airbrushed.)txt";

inline constexpr std::string_view kFadeText =
    R"txt(A faded, matte look: lifts the blacks and softens the whites, like an old print.
`amount` 0..100; 20-40 is a gentle film look.)txt";

// Hue is an angle, so 0 and 360 are the same red. The closing example fits the list above it: 35
// lies just past orange at 30, and 200 lies between cyan at 180 and teal-blue at 210. All fields
// have defaults for reading, so a bare op is accepted.
inline constexpr std::string_view kSplitToneText =
    R"txt(Tints bright areas and dark areas with two different colors, a classic film and
cinema look. Hues are 0..360 (0 red, 30 orange, 60 yellow, 120 green, 180 cyan,
210 teal-blue, 240 blue, 300 magenta); amounts 0..100, 10-30 is usually plenty.
`balance` -100..100 moves the split toward the shadows (negative) or the highlights.
The familiar "teal and orange" is highlights 35 / shadows 200.)txt";

inline constexpr std::string_view kGrainText =
    R"txt(Film grain over the whole picture, strongest in the midtones. `amount` 0..100 (10-30
is subtle); `size` 1..3 is the grain size (default 1.5). The grain is the same every
time the photo is shown, and moves from frame to frame in a video.)txt";

// The text gives the useful values 0 to 3, while the schema describes an unsigned byte and accepts
// up to 255. A quarter turn makes a 4000 by 3000 photo 3000 by 4000, so crop fractions chosen
// before it would cover a different part of the picture.
inline constexpr std::string_view kRotateText =
    R"txt(Turns the picture in quarter turns clockwise: 1 is 90°, 2 is 180°, 3 is 270° (90°
counter-clockwise). Use it for a photo or video that is lying on its side; 0 removes
it. A quarter turn swaps width and height, so an existing crop is removed with it.)txt";

// The order matters: for a photo turned upright by a quarter turn, `horizontal` swaps left and
// right of the upright picture, not of the stored one.
inline constexpr std::string_view kFlipText =
    R"txt(Mirrors the picture as it looks after rotating: `horizontal` swaps left and right,
`vertical` swaps top and bottom. Both false removes it. Straighten and crop are
mirrored along with it so they keep doing the same thing.)txt";

// A clockwise turn raises the left end of a line and lowers the right end, so a positive angle
// corrects a horizon that drops to the left. Swapping the two directions would make clients double
// the tilt.
inline constexpr std::string_view kStraightenText =
    R"txt(Levels a tilted photo. Positive turns the picture clockwise: use it when the horizon
drops toward the LEFT. Negative turns it counter-clockwise, for a horizon that drops
toward the right. Range -45..45; most photos need less than 5. The frame is trimmed
automatically so no empty corners show.)txt";

// The shape is measured in pixels, not in fractions. On a 4000 by 3000 photo, 4:5 keeps the full
// height and 3000 x 4 / 5 = 2400 pixels of width, with 800 cut from each side; as fractions that
// is a width of 0.6 and a height of 1.
inline constexpr std::string_view kCropText =
    R"txt(Keeps part of the photo. `x`, `y`, `width`, `height` are fractions (0..1) of the photo
as it looks after straightening, measured from the top-left; they default to the whole
photo. With `aspect` the result is the largest rectangle of that shape centered in the
region, so `{"op":"crop","aspect":"4:5"}` alone makes a centered 4:5 crop. A crop always
replaces the previous one; the whole photo with no aspect removes it.)txt";

// Because the list replaces the previous one, a client that adds a region has to send the existing
// ones again. Times count in the edited video, unlike those of trim: after a trim from 10 to 20 at
// normal speed, second 12 of the original is second 2 here.
inline constexpr std::string_view kBlurText =
    R"txt(Hides parts of the picture: faces, number plates, addresses, screens. `regions` is the
whole list (at most 20) and replaces the previous one; an empty list removes it.
Positions are fractions of the edited picture as you see it in the preview, so look
at the result and adjust. Use shape "ellipse" for faces. In a video, `start`/`end` in
seconds of the edited video limit a region to the moments it is needed; where a
subject moves, use several regions one after another.)txt";

// Leaving `style` out is not the same as "original": its default is "color", so a bare op puts a
// plain color behind the subject. `keep` takes the same form as the target of a local edit and
// also accepts null.
inline constexpr std::string_view kBackgroundText =
    R"txt(Photos only. Replaces what is behind the subject (people, pets, things in front),
found on this Mac: `style` "color" puts a plain `color` ("#RRGGBB", default white)
behind it, like a product shot or a studio backdrop; "blur" blurs the photo's own
background by `amount` (0..100, default 60), like a portrait lens; "original" removes
it. A photo without a clear subject in front (a landscape) is refused. To save the
subject on a transparent background, use export_photo with cutout instead. `keep` is
what stays in front, as a local target (subjects by number from find_subjects, or the
people); left out, every subject found stays. `edge` 0..100 softens the subject's
outline against the new background: 0 (the default) keeps it as found, 20-50 suits
hair and fur.)txt";

// `amount` is required and `edge` has a default. `focus` takes the target form, for example
// {"kind":"faces"}.
inline constexpr std::string_view kDepthBlurText =
    R"txt(Photos only. A portrait lens look: the background blurs more the farther it is, and the
subject stays sharp. Uses the depth an iPhone kept with a portrait-mode photo, or else
measures it on this Mac (the depth model is fetched the first time, about 50 MB).
`amount` 0..100 (30-60 looks natural); `focus` is what stays sharp, as a local target
(subjects by number, people, faces or an area); left out, the person in a portrait or
the biggest subject. `edge` 0..100 softens the line between the sharp subject and the
blur: 0 (the default) keeps it as found, 20-50 suits hair and fuzzy outlines.)txt";

// A face needs just its `index`; an entry with a name alone is rejected. Null for `faces` passes
// the schema like leaving it out.
inline constexpr std::string_view kRetouchText =
    R"txt(Photos only. Retouches faces found on this Mac, the way portrait apps do: `smooth`
evens out skin texture while keeping its fine grain, `brighten` lifts the skin,
`even_tone` calms blotches and redness, `eyes` clears and brightens the eyes and takes
out red eye. Each 0..100; 20-40 looks natural, more looks done. Eyes, eyebrows, lips and
hair are left alone. `faces` limits it to some faces by number ({"index": 1} is the
biggest); left out, every face. A photo without a face is refused.)txt";

// The order is what makes undoing possible: with three spots, sending the first two brings back
// the newest.
inline constexpr std::string_view kEraseText =
    R"txt(Photos only. The spots erased so far, oldest first, made by the erase tool. To bring
erased things back give the list without the last spots, or [] for none; never write
a patch yourself.)txt";

// The list of allowed adjustments matters because the schema of `ops` refers to the whole EditOp
// union. A crop in there has a valid shape, so these words are what tells a client to leave it
// out.
inline constexpr std::string_view kLocalText =
    R"txt(Photos only. Adjusts one part of the photo and leaves the rest: `target` is
{"kind":"subjects","items":[{"index":1}]} for subjects by their numbers from
find_subjects (several together if listed), {"kind":"background"} for everything that is
not a subject, or {"kind":"people"} for every person. `ops` are ordinary adjustments
(exposure, contrast, highlights, shadows, whites, blacks, tone_curve, temperature, tint,
hsl, saturation, vibrance, sharpen, denoise, glow, fade, split_tone) laid over the
whole-photo edits for that part only; giving the same target again merges them, and
`ops: []` removes the part edit. `feather` 0..100 (default 30) softens its edge. At most
8 per photo. Examples: subject 1 brighter is exposure 0.4 on subjects [1]; a black and
white background is saturation -100 on background.)txt";

inline constexpr std::string_view kTextText =
    R"txt(Words on the picture: a short caption or title on a photo, subtitles on a video.
`items` is the whole list (at most 30) and replaces the previous one; an empty list
removes it. Write only what the user said or asked for, in their language. Positions
are fractions of the edited picture; for subtitles prefer set_subtitles. Emoji cannot
be drawn and are left out.)txt";

// Since times refer to the original, trims do not add up. After a trim from 10 to 60, cutting five
// more seconds off the beginning takes a start of 15, not 5.
inline constexpr std::string_view kTrimText =
    R"txt(Videos only. Keeps the part of the video from `start` to `end`, in seconds of the
original video; `end` left out is the end. Trimming again replaces the previous trim,
so to cut more give the full range wanted. At least half a second must remain.)txt";

// The length changes by the inverse of the factor: ten seconds last five at 2 and twenty at 0.5.
inline constexpr std::string_view kSpeedText =
    R"txt(Videos only. Plays the video faster (2 is twice as fast) or slower (0.5 is half speed),
sound included. Range 0.25..4; 1 removes it.)txt";

// `on` defaults to true, so a bare op already removes the sound and the example shows the one form
// that restores it.
inline constexpr std::string_view kMuteText =
    R"txt(Videos only. Leaves the sound out. `{"op":"mute","on":false}` brings it back.)txt";

// The part types and their fields and values.
inline constexpr std::string_view kAnchorText =
    R"txt(Which point of the block of text sits at (`x`, `y`).)txt";

// The test of the enumeration forms expects these exact words beside a plain enum.
inline constexpr std::string_view kProviderText = R"txt(An image service.)txt";

inline constexpr std::string_view kHslBandText = R"txt(A family of colors on the color wheel.)txt";

// This text describes the type as a whole; the four below belong to its values. A value with a
// description becomes its own alternative in `enum_schema`, while an empty one would move into a
// shared enum at the front.
inline constexpr std::string_view kTextStyleText =
    R"txt(How the letters stand out from the picture.)txt";

inline constexpr std::string_view kTextStylePlainText = R"txt(Just the letters.)txt";

inline constexpr std::string_view kTextStyleShadowText =
    R"txt(A soft dark shadow; readable on most pictures.)txt";

inline constexpr std::string_view kTextStyleOutlineText =
    R"txt(A dark outline around each letter; readable on anything.)txt";

inline constexpr std::string_view kTextStyleBoxText =
    R"txt(The letters on a dark, see-through band, like broadcast subtitles.)txt";

// Expected word for word by a test, as is the ellipse text. "rect" has no text of its own and so
// stays in the plain enum.
inline constexpr std::string_view kShapeText = R"txt(The outline of a region.)txt";

inline constexpr std::string_view kShapeEllipseText =
    R"txt(The oval inside the rectangle; suits faces.)txt";

inline constexpr std::string_view kBlurStyleText = R"txt(How a region is hidden.)txt";

inline constexpr std::string_view kBlurStyleBlurText = R"txt(A soft blur.)txt";

inline constexpr std::string_view kBlurStylePixelateText = R"txt(Large square blocks (mosaic).)txt";

inline constexpr std::string_view kBackgroundStyleText = R"txt(What goes behind the subject.)txt";

inline constexpr std::string_view kBackgroundStyleColorText =
    R"txt(A plain color (`color`), like a studio backdrop or a product shot on white.)txt";

inline constexpr std::string_view kBackgroundStyleBlurText =
    R"txt(The photo's own background, blurred (`amount`), like a portrait lens.)txt";

// Says the same as the background text does about "original", so the two have to change together.
inline constexpr std::string_view kBackgroundStyleOriginalText =
    R"txt(The background as it was; removes the op.)txt";

inline constexpr std::string_view kAspectRatioText =
    R"txt(A fixed shape for a crop, width to height.)txt";

inline constexpr std::string_view kAspectOriginalText =
    R"txt(Same shape as the original photo.)txt";

// The ratio 1.91:1 is a little wider than 16:9, which is about 1.78:1. A picture 1080 pixels wide
// comes out about 565 high.
inline constexpr std::string_view kAspectWideText =
    R"txt(The widest shape Instagram accepts for a feed photo.)txt";

inline constexpr std::string_view kSubjectRefText = R"txt(One subject as an edit remembers it.)txt";

// Numbers start at 1, not 0, in order of size.
inline constexpr std::string_view kSubjectIndexText =
    R"txt(The subject's number from find_subjects (1 is the biggest).)txt";

inline constexpr std::string_view kSubjectBboxText =
    R"txt(The subject's box when it was chosen, `[x, y, width, height]` as fractions of the
working copy from the top-left. Filled in by Lumetto; leave it out.)txt";

inline constexpr std::string_view kSubjectNameText =
    R"txt(What the subject is, in Korean, for the edit notes. Filled in by Lumetto; leave it out.)txt";

inline constexpr std::string_view kTextItemText = R"txt(One piece of text on the picture.)txt";

inline constexpr std::string_view kTextItemTextText =
    R"txt(The words, in the user's own language. Line breaks are kept; long lines wrap.)txt";

// Worded for both coordinates. With the default anchor "center" and 0.5 for each, the middle of
// the text block lands in the middle of the picture.
inline constexpr std::string_view kTextItemXText =
    R"txt(Where the anchor point of the text sits, as fractions (0..1) of the edited picture
from its top-left. Default: the middle.)txt";

// Using the shorter side gives the same letter size in portrait and landscape: 0.06 of 1080 pixels
// is about 65. The default stated here must agree with the one in the schema, which prints as
// 0.05999999865889549 because it is stored as a float.
inline constexpr std::string_view kTextItemSizeText =
    R"txt(Letter height as a fraction of the picture's shorter side, 0.02..0.2 (default 0.06).
0.05-0.07 suits subtitles, 0.1 or more a title.)txt";

inline constexpr std::string_view kTextItemColorText = R"txt("#RRGGBB", default white.)txt";

// One text for both times, which is why it speaks of appearing and disappearing.
inline constexpr std::string_view kTextItemStartText =
    R"txt(Videos only: seconds into the edited video when the text appears and disappears.
Left out, it shows from the start or to the end.)txt";

inline constexpr std::string_view kBlurRegionText = R"txt(One part of the picture to hide.)txt";

// Covers all four numbers of the rectangle. A left edge of 0.25 with a width of 0.5 ends at 0.75.
inline constexpr std::string_view kBlurRegionXText =
    R"txt(Left edge, top edge, width and height as fractions (0..1) of the edited picture,
measured from its top-left corner.)txt";

// Zero is the weakest hiding and not "off"; to show the spot again, the region has to leave the
// list. The default of 60 is also checked in the schema tests.
inline constexpr std::string_view kBlurRegionStrengthText =
    R"txt(0..100, default 60. Even 0 hides a face or a number plate; higher hides more.)txt";

inline constexpr std::string_view kBlurRegionStartText =
    R"txt(Videos only: seconds into the edited video when the region starts and stops being
hidden. Left out, it is hidden from the start or to the end.)txt";

inline constexpr std::string_view kErasePatchText = R"txt(One erased spot.)txt";

inline constexpr std::string_view kErasePatchFileText =
    R"txt(The patch's file, made by erasing; never written by hand.)txt";

// Measured on the unedited photo, unlike blur regions and text, so a later crop or turn does not
// change the numbers. [0, 0, 1, 1] is the whole photo.
inline constexpr std::string_view kErasePatchRectText =
    R"txt(Where it goes, `[x, y, width, height]` as fractions of the unedited photo.)txt";

// The field is optional, so a missing or null value marks a spot erased on this Mac.
inline constexpr std::string_view kErasePatchRedrawnText =
    R"txt(Set when the spot was redrawn by an image service rather than erased on this Mac.)txt";

inline constexpr std::string_view kRedrawnText =
    R"txt(What a redrawn spot was asked for, and of which service.)txt";

inline constexpr std::string_view kTargetText =
    R"txt(The part of the photo an edit applies to.)txt";

inline constexpr std::string_view kTargetSubjectsText =
    R"txt(These subjects together, by their numbers from find_subjects.)txt";

inline constexpr std::string_view kTargetBackgroundText =
    R"txt(Everything that is not a subject.)txt";

// Wider than the two targets after it: this takes whole people, the next one their faces, and the
// last one just the skin within those faces.
inline constexpr std::string_view kTargetPeopleText = R"txt(Every subject that is a person.)txt";

// A test compares this variant's printed form, so a change of wording has to be made there too.
inline constexpr std::string_view kTargetFacesText =
    R"txt(Every face, whole (found on this Mac).)txt";

inline constexpr std::string_view kTargetSkinText =
    R"txt(The skin of every face, without the eyes, eyebrows and lips.)txt";

// The third number of a point is a label and not a position: [0.5, 0.5, 1] means "this" at the
// center. A box takes two points, one labelled 2 and one labelled 3. `lasso` may be null when no
// outline was drawn.
inline constexpr std::string_view kTargetAreaText =
    R"txt(Photos only: a part picked by hand in the app by clicking, drawing a box or a lasso,
and found on this Mac. `points` are `[x, y, label]` as fractions of the unedited photo
(label 1 "this", 0 "not this", 2 and 3 a box's corners); `lasso` is an outline the part
must stay inside. Made by the app; prefer subjects, background or people.)txt";

inline constexpr std::string_view kTargetBrushText =
    R"txt(Photos only: painted by hand in the app with a round brush, for thin things like
wires. `strokes` are lines of `[x, y]` fractions of the unedited photo; `radius` is the
brush's half width as a fraction of the photo's shorter side.)txt";

}  // namespace lumetto::schema_texts
