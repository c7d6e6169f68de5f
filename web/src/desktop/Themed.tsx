// A part of the page in a theme of its own. Modals opened inside it are drawn at the page's
// root, out of its stacking and its cascade, and take the theme from here.
import { createContext, useContext, type HTMLAttributes } from 'react';

type Theme = 'dark';

const PlaceTheme = createContext<Theme | undefined>(undefined);

export function Themed({ theme, ...rest }: { theme: Theme } & HTMLAttributes<HTMLDivElement>) {
  return (
    <PlaceTheme.Provider value={theme}>
      <div data-theme={theme} {...rest} />
    </PlaceTheme.Provider>
  );
}

/** The theme of the nearest `Themed` around, if any. */
export const usePlaceTheme = () => useContext(PlaceTheme);
