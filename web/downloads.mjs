// What browsers do to a download's name, which the program has no part in:
// the page says the name the file gets, and refuses one a browser would
// cancel or cut. (The name itself is the program's: zemrik.mjs.)

// The most bytes a download's name may have for the browsers to save it as
// it is: Chromium cancels a download whose name has more than 255 bytes with
// ".crdownload" added; Firefox cuts a name of more than 250 (255 with
// ".part").
export const DOWNLOAD_NAME_MAX_BYTES = 255 - '.crdownload'.length;

export function nameBytes(name) {
    return new TextEncoder().encode(name).length;
}

// The name both browsers give a download offered as `name`: the characters
// file systems refuse (controls, and \ / : * ? " < > |) become "_", and dots
// and spaces at either end go. (A file of that name in the downloads folder
// already makes the browser add a number to the new one's.)
export function downloadName(name) {
    return name.replace(/[\u0000-\u001f\u007f"*/:<>?\\|]/g, '_').replace(/^[\s.]+|[\s.]+$/g, '');
}
